/*
 * Checks how a voter starts from the files on its disk. StartFiles writes a peers file and a key
 * file into a temporary directory and fills a config; a test then changes some of these and calls
 * start_voter with a fake host. A refused start ends the process, so those tests make the call in
 * a child and compare the exit status and stderr. The other tests start the voter in this process
 * and look at its engine, delivery state, log and senders.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "platform/testing/child.hpp"
#include "voter/startup.hpp"
#include "voter_rig.hpp"

namespace pb {
namespace {

using testing::TempDir;
using testing::voter_key;
using testing::write_test_file;

// Hex of the seed behind voter_key(i), so a key file made from it fits the public key in the peers
// file. The low byte of i + 1 fills the seed, then the high byte of i replaces byte 0. That keeps
// ids apart when the fill wraps: 0 gives 00 01 01 and so on, 256 gives 01 01 01.
std::string seed_hex(uint16_t i) {
  Seed32 seed;
  seed.fill(static_cast<uint8_t>(i + 1));
  seed[0] = static_cast<uint8_t>(i >> 8);
  return to_hex(seed);
}

// Files of a voter among n peers: the own entry listens on 127.0.0.1 port 0 (any free port), the
// others on ports nobody listens on.
struct StartFiles {
  // The result is a valid start, so a test that spoils one thing sees the effect of that alone.
  // The state path is only named here: no mark or log exists until a test writes one.
  explicit StartFiles(uint16_t own, uint16_t n = 4) {
    std::string peers = "# test committee\n";
    for (uint16_t i = 0; i < n; ++i)
      peers += fmt::format("{} 127.0.0.1:{} {}\n", i, i == own ? 0 : 1 + i, to_hex(voter_key(i).public_key()));
    write_test_file(dir.file("peers"), peers);
    write_test_file(dir.file("key"), seed_hex(own));
    config.peers_path = dir.file("peers");
    config.key_path = dir.file("key");
    config.state_path = dir.file("state");
    config.timeout_ms = 1000;
    config.idle_ms = 0;
    config.chain_id = testing::kTestChain;
    config.own_id = own;
  }
  TempDir dir;
  VoterConfig config;
};

TEST(StartUp, FatalChecks) {
  struct Case {
    const char* name;
    std::function<void(StartFiles&)> spoil;
    std::string message;  // {dir} stands for the files' directory
  } cases[] = {
      {"idle equal to the timeout", [](StartFiles& f) { f.config.idle_ms = 1000; },
       "the idle wait must be shorter than the timeout"},
      {"idle and timeout both 0",
       [](StartFiles& f) {
         // The comparison is strict: an idle wait of 0 passes with the usual timeout of 1000, but
         // 0 is not below 0.
         f.config.timeout_ms = 0;
         f.config.idle_ms = 0;
       },
       "the idle wait must be shorter than the timeout"},
      {"id equal to the number of voters", [](StartFiles& f) { f.config.own_id = 4; }, "id is not in the peers file"},
      {"63 digits", [](StartFiles& f) { write_test_file(f.config.key_path, seed_hex(0).substr(1)); },
       "{dir}/key must hold 64 hex digits"},
      {"65 digits", [](StartFiles& f) { write_test_file(f.config.key_path, seed_hex(0) + "0"); },
       "{dir}/key must hold 64 hex digits"},
      {"not hex", [](StartFiles& f) { write_test_file(f.config.key_path, "g" + seed_hex(0).substr(1)); },
       "{dir}/key must hold 64 hex digits"},
      {"no key file", [](StartFiles& f) { f.config.key_path = f.dir.file("missing"); },
       "{dir}/missing must hold 64 hex digits"},
      {"another voter's key", [](StartFiles& f) { write_test_file(f.config.key_path, seed_hex(2)); },
       "the key file does not match this voter's public key in the peers file"},
      {"bad mark", [](StartFiles& f) { write_test_file(f.config.state_path, "-1"); }, "{dir}/state is not a number"},
      {"address not of this machine",
       [](StartFiles& f) {
         // The entries keep their right keys, so the key check has nothing to object to. The first
         // address is from a range reserved for documentation, so binding to it fails.
         write_test_file(f.config.peers_path,
                         fmt::format("0 192.0.2.1:7001 {}\n1 127.0.0.1:2 {}\n2 127.0.0.1:3 {}\n3 127.0.0.1:4 {}\n",
                                     to_hex(voter_key(0).public_key()), to_hex(voter_key(1).public_key()),
                                     to_hex(voter_key(2).public_key()), to_hex(voter_key(3).public_key())));
       },
       "listening on 192.0.2.1:7001: Cannot assign requested address"},
      {"torn mark of a delivered file", [](StartFiles& f) { write_test_file(f.config.state_path + ".delivered", "7"); },
       "{dir}/state.delivered is not `<height> <hash>`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFiles files(0);
    c.spoil(files);
    testing::FakeHost host;
    auto r = testing::run_in_child([&] { start_voter(files.config, host); });
    std::string expected = c.message;
    // The directory is new for each case and not known when the table is built, so it is filled in
    // here; 5 is the length of the placeholder.
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, files.dir.path());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "voterd: " + expected + "\n");
  }
}

TEST(StartUp, RotationWithAZeroPeriodIsRefused) {
  StartFiles files(0);
  testing::FakeHost host;
  host.rotation = RotationParams{0, 4};
  auto r = testing::run_in_child([&] { start_voter(files.config, host); });
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "voterd: the host's rotation needs a period length and a committee size of at least 1\n");
}

// The mark on disk says 2 while the log holds this voter's own messages up to iteration 6. The
// start has to take the higher of the two and store it, since signing again at 3 to 6 could
// contradict a message already in the log.
TEST(StartUp, RestoresWhatTheVoterSigned) {
  StartFiles files(0);
  // An upper-case seed with a line end is accepted.
  std::string upper = seed_hex(0);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_test_file(files.config.key_path, upper + "\r\n");

  testing::ChainBuilder chain;
  auto own = chain.make(kZeroHash, 4);  // voter 0 leads iteration 4
  ASSERT_EQ(own.proposal.block.proposer, 0);
  const Hash32 h5 = testing::filled(5);
  // Voter 0 signed the messages at iterations 4, 5 and 6; the vote at 3 is voter 2's. That one
  // must reach the tally without adding 3 to the voter's own `voted` set.
  std::vector<Message> log{
      own.proposal,
      sign_vote(voter_key(2), testing::kTestChain, 2, 3, h5),
      sign_vote(voter_key(0), testing::kTestChain, 0, 5, h5),
      sign_timeout(voter_key(0), testing::kTestChain, 0, 6),
  };
  write_test_file(files.config.state_path + ".log", std::string(as_chars(testing::log_bytes(log))));
  write_test_file(files.config.state_path, "2\n");
  const Hash32 delivered = testing::filled(0xd1);
  write_test_file(files.config.state_path + ".delivered", "12 " + to_hex(delivered));

  testing::FakeHost host;
  ::testing::internal::CaptureStderr();
  auto voter = start_voter(files.config, host);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "voter 0: restored 4 messages, signed through 6, delivered height 12\n");

  EXPECT_EQ(read_signed_through(files.config.state_path), 6u) << "raised on disk before anything is sent";
  const Engine& e = voter->engine;
  EXPECT_EQ(e.signed_through, 6u);
  EXPECT_EQ(e.proposed, (std::set<uint64_t>{4}));
  EXPECT_EQ(e.voted, (std::set<uint64_t>{5}));
  EXPECT_EQ(e.timed_out, (std::set<uint64_t>{6}));
  EXPECT_TRUE(e.vote_tally.contains({3, h5})) << "others' logged votes are tallied too";
  EXPECT_TRUE(voter->delivery.block_store.contains(own.hash));
  EXPECT_EQ(voter->delivery.delivered_height, 12u);
  EXPECT_EQ(voter->delivery.delivered_hash, delivered);
  EXPECT_TRUE(voter->delivery.delivered_hashes.contains(delivered));
  // The log is taken over as it stands: four messages and an unchanged byte count, so starting
  // neither appended to it nor cut it.
  EXPECT_EQ(voter->signed_state.log.logged.size(), 4u);
  EXPECT_EQ(voter->signed_state.log.size, testing::log_bytes(log).size());
  EXPECT_EQ(voter->senders.size(), 4u);
  EXPECT_FALSE(voter->senders.has(0));
  EXPECT_EQ(voter->delivery.request_cursor, 0u);
  EXPECT_EQ(host.count(testing::FakeHost::Op::stored_committees), 0u) << "asked only with rotation";
}

TEST(StartUp, NothingStoredStartsFromHeightZero) {
  StartFiles files(2);
  testing::FakeHost host;
  ::testing::internal::CaptureStderr();
  auto voter = start_voter(files.config, host);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "voter 2: restored 0 messages, signed through 0, delivered height 0\n");
  EXPECT_EQ(voter->delivery.delivered_height, 0u);
  EXPECT_EQ(voter->delivery.delivered_hash, kZeroHash);
  EXPECT_TRUE(voter->delivery.delivered_hashes.empty());
  EXPECT_FALSE(voter->engine.schedule.bounded);
  EXPECT_EQ(voter->engine.schedule.idle_ms, 0u);
  EXPECT_EQ(voter->engine.schedule.chain_id, testing::kTestChain);
}

// With periods of 10 iterations, ids 0 to 3 serve the first two periods, 1 to 10 and 11 to 20. The
// stored committee takes the third, 21 to 30, and iteration 31 is not covered because no fourth
// committee is known.
TEST(StartUp, RotationScheduleAndStoredCommittees) {
  StartFiles files(1, 7);
  testing::FakeHost host;
  host.rotation = RotationParams{10, 4};
  const Key32 k5 = voter_key(55).public_key();
  host.stored = {RotatedCommittee{.stakes = {{4, 1}, {5, 1}, {6, 1}}, .keys = {{5, k5}}, .addresses = {}}};
  ::testing::internal::CaptureStderr();
  auto voter = start_voter(files.config, host);
  ::testing::internal::GetCapturedStderr();
  const CommitteeSchedule& s = voter->engine.schedule;
  EXPECT_TRUE(s.bounded);
  EXPECT_EQ(s.period_length, 10u);
  ASSERT_EQ(s.committees.size(), 3u) << "two equal committees, then the stored one";
  EXPECT_EQ(committee_for_iteration(s, 1).ids, (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(committee_for_iteration(s, 20).ids, (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(committee_for_iteration(s, 21).ids, (std::vector<uint16_t>{4, 5, 6}));
  EXPECT_FALSE(schedule_covers(s, 31));
  EXPECT_EQ(voter->delivery.known_periods, 3u);
  // The key from the peers file stays in the checkpoint list with the new one after it, while the
  // engine's table holds only the new key.
  EXPECT_EQ(voter->delivery.checkpoint_keys.at(5), (std::vector<Key32>{voter_key(5).public_key(), k5}));
  EXPECT_EQ(voter->engine.keys[5], k5);
}

}  // namespace
}  // namespace pb
