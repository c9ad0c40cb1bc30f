#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/hash.hpp"
#include "oracle.hpp"
#include "platform/testing/child.hpp"
#include "voter/persist.hpp"
#include "voter_rig.hpp"

namespace pb {
namespace {

using testing::ChainBuilder;
using testing::DurabilityOracle;
using testing::OracleQueue;
using testing::RecordingQueue;
using testing::TempDir;
using testing::voter_key;

constexpr uint16_t kOwn = 1;

Vote vote_of(uint16_t v, uint64_t it, const Hash32& h) {
  return sign_vote(voter_key(v), testing::kTestChain, v, it, h);
}
Final final_of(uint16_t v, uint64_t it) { return sign_final(voter_key(v), testing::kTestChain, v, it); }
Timeout timeout_of(uint16_t v, uint64_t it) { return sign_timeout(voter_key(v), testing::kTestChain, v, it); }

// A certificate of the given voters' votes and finals for (it, h).
Certificate certificate(uint64_t it, const Hash32& h, std::vector<uint16_t> voters, std::vector<uint16_t> finals) {
  Certificate c;
  c.iteration = it;
  for (auto v : voters) c.votes.push_back({v, vote_of(v, it, h).signature});
  for (auto v : finals) c.finals.push_back({v, final_of(v, it).signature});
  return c;
}

Finalized finalized(uint64_t it, const Hash32& h) { return Finalized{certificate(it, h, {0, 1, 2}, {0, 1, 2}), h}; }

class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.own_id = kOwn;
    state.mark_path = dir.file("state");
    state.log = open_state_log(dir.file("state.log"), {});
    oracle = std::make_shared<DurabilityOracle>(state);
    oracle->install(state);
    for (uint16_t i = 0; i < 4; ++i) {
      recorders.push_back(i == kOwn ? nullptr : std::make_shared<RecordingQueue>());
      senders.queues.push_back(i == kOwn ? nullptr : std::make_shared<OracleQueue>(oracle, recorders.back()));
    }
  }

  void run(Outbox outbox) {
    persist_and_send(state, senders, outbox, delivery, mempool);
    EXPECT_TRUE(outbox.empty());
  }

  std::vector<Message> on_disk() const { return read_state_log(state.log.path); }
  uint64_t file_size() const { return read_file(state.log.path)->size(); }
  bool mark_exists() const { return mark_inode() != 0; }
  ino_t mark_inode() const {
    struct stat st;
    return ::stat(state.mark_path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  TempDir dir;
  SignedState state;
  std::shared_ptr<DurabilityOracle> oracle;
  std::vector<std::shared_ptr<RecordingQueue>> recorders;
  SenderList senders;
  DeliveryState delivery;
  Mempool mempool;
};

TEST_F(PersistTest, ResentMessagesOfOthersGoOutButAreNeverLogged) {
  ChainBuilder chain;
  auto link = chain.make(kZeroHash, 2, {to_bytes("a")});  // proposed by voter 2
  int writes = 0;
  state.on_point = [&](PersistPoint p) { writes += p == PersistPoint::after_log_write; };
  Outbox out{Message(link.proposal), Message(vote_of(0, 2, link.hash)), Message(timeout_of(3, 2)),
             Message(final_of(2, 2)), Notarized{2, link.hash}};
  run(out);
  EXPECT_EQ(writes, 0) << "nothing to log: no write and no flush";
  EXPECT_EQ(file_size(), 0u);
  EXPECT_FALSE(mark_exists());
  for (uint16_t v : {0, 2, 3}) {
    auto got = recorders[v]->messages();
    ASSERT_EQ(got.size(), 4u) << "voter " << v;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], std::get<Message>(out[i])) << "in outbox order";
  }
  ASSERT_TRUE(delivery.block_store.contains(link.hash)) << "a re-sent proposal is kept for block requests";
  EXPECT_EQ(mempool.in_flight().at(2).size(), 1u) << "and its transactions are claimed";
  EXPECT_FALSE(delivery.finalized_pending) << "a notarization records nothing";
}

// Proposals sent again are found in block_store by comparison; a stored copy that differs (here in
// its signature, as an unverified block reply may) is not taken for them and gets replaced.
TEST_F(PersistTest, ProposalsSentAgainClaimAgainAndReplaceADifferentStoredCopy) {
  ChainBuilder chain;
  auto link = chain.make(kZeroHash, 2, {to_bytes("a"), to_bytes("b")});
  Proposal unsigned_copy = link.proposal;
  unsigned_copy.signature = Sig64{};
  store_proposal(delivery, link.hash, unsigned_copy, tx_ids(unsigned_copy.block.txs));
  for (int i = 0; i < 2; ++i) {
    Outbox out{Message(link.proposal)};
    run(out);
  }
  ASSERT_EQ(delivery.block_store.size(), 1u);
  EXPECT_EQ(delivery.block_store.find(link.hash)->proposal, link.proposal);
  EXPECT_EQ(delivery.block_store.find(link.hash)->tx_ids, tx_ids(link.proposal.block.txs));
  EXPECT_EQ(mempool.in_flight().at(2), (std::vector<Hash32>{tx_id(to_bytes("a")), tx_id(to_bytes("b")),
                                                            tx_id(to_bytes("a")), tx_id(to_bytes("b"))}));
}

TEST_F(PersistTest, CertificateMessagesAreLoggedOnceWithOwnMessagesInOneWrite) {
  const Hash32 h = testing::filled(9);
  // 3 votes and 4 finals; the own vote also stands in the outbox as a message.
  const Certificate cert = certificate(5, h, {0, 1, 2}, {0, 1, 2, 3});
  struct Case {
    const char* name;
    std::vector<Message> logged_before;
    size_t new_records;
  } cases[] = {
      {"nothing logged before", {}, 7},
      {"own vote and final logged before", {vote_of(kOwn, 5, h), final_of(kOwn, 5)}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    SignedState s;
    s.own_id = kOwn;
    s.mark_path = d.file("state");
    if (!c.logged_before.empty()) {
      s.log = open_state_log(d.file("state.log"), {});
      Outbox pre;
      for (const auto& m : c.logged_before) pre.emplace_back(m);
      persist_and_send(s, SenderList{}, pre, delivery, mempool);
    } else {
      s.log = open_state_log(d.file("state.log"), {});
    }
    const size_t before = read_state_log(s.log.path).size();
    int writes = 0, syncs = 0;
    s.on_point = [&](PersistPoint p) {
      writes += p == PersistPoint::after_log_write;
      syncs += p == PersistPoint::after_log_sync;
    };
    Outbox out{Message(vote_of(kOwn, 5, h)), Message(final_of(kOwn, 5)), Finalized{cert, h}};
    persist_and_send(s, SenderList{}, out, delivery, mempool);
    auto log = read_state_log(s.log.path);
    EXPECT_EQ(log.size() - before, c.new_records);
    EXPECT_EQ(message_hash_set(log).size(), log.size()) << "no message is held twice";
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(s.log.size, read_file(s.log.path)->size());
  }
}

TEST_F(PersistTest, MarkIsRaisedOnDiskBeforeTheFrameLeaves) {
  run({Message(timeout_of(kOwn, 4))});
  EXPECT_EQ(read_signed_through(state.mark_path), 4u);
  EXPECT_EQ(state.signed_through, 4u);

  // Equal to the mark: the mark file is not replaced (a replacement is a new file).
  const ino_t inode = mark_inode();
  run({Message(vote_of(kOwn, 4, testing::filled(1)))});
  EXPECT_EQ(mark_inode(), inode);

  std::vector<PersistPoint> points;
  auto oracle_hook = state.on_point;
  state.on_point = [&](PersistPoint p) {
    oracle_hook(p);
    points.push_back(p);
  };
  run({Message(final_of(kOwn, 5)), Message(vote_of(0, 9, testing::filled(2)))});
  EXPECT_EQ(read_signed_through(state.mark_path), 5u) << "another voter's message never raises the mark";
  EXPECT_EQ(points, (std::vector<PersistPoint>{PersistPoint::enter, PersistPoint::after_log_write,
                                               PersistPoint::after_log_sync, PersistPoint::after_mark_write,
                                               PersistPoint::before_send, PersistPoint::before_send}));
  EXPECT_EQ(oracle->checked(), 3u) << "and the oracle checked each own message as it left";
}

TEST_F(PersistTest, OracleSeesEveryOwnMessageDurable) {
  ChainBuilder chain;
  auto link = chain.make(kZeroHash, 1);  // voter 1 leads iteration 1
  run({Message(link.proposal), Message(vote_of(kOwn, 1, link.hash)), Message(vote_of(0, 1, link.hash))});
  run({Message(final_of(kOwn, 1)), Finalized{link.certificate, link.hash}});
  EXPECT_EQ(oracle->checked(), 3u);
  EXPECT_EQ(read_signed_through(state.mark_path), 1u);
  EXPECT_TRUE(delivery.finalized_pending);
}

TEST_F(PersistTest, CompactionByDistance) {
  // Finalizations in turn, each with an own vote at its iteration; last compaction starts at 0.
  struct Step {
    uint64_t f;
    uint64_t last_compaction_after;
  } steps[] = {{10, 0}, {63, 0}, {64, 64}, {127, 64}, {128, 128}, {129, 128}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.f);
    const Hash32 h = testing::filled(static_cast<uint8_t>(s.f));
    run({Message(vote_of(kOwn, s.f, h)), finalized(s.f, h)});
    EXPECT_EQ(state.log.last_compaction, s.last_compaction_after);
    auto log = on_disk();
    for (const auto& m : log) EXPECT_GE(message_iteration(m), s.last_compaction_after);
    EXPECT_EQ(message_hash_set(log), state.log.logged);
    EXPECT_EQ(state.log.size, file_size());
  }
  // The log still holds everything at or above the last compaction.
  // Iterations 128 and 129: 3 votes (the own one among them, logged once) and 3 finals each.
  EXPECT_EQ(on_disk().size(), 12u);
}

TEST_F(PersistTest, CompactionBySize) {
  // A log of exactly `bytes`: one proposal at iteration 1 padded to fit, then the certificate
  // messages of iteration 2 (already logged, so the finalization below appends nothing).
  ChainBuilder chain;
  const Hash32 h2 = testing::filled(2);
  const Certificate cert = certificate(2, h2, {0, 1, 2}, {0, 1, 2});
  size_t cert_bytes = 0;
  for (const auto& m : certificate_messages(cert, h2)) cert_bytes += 4 + encode_message(m).size();
  struct Case {
    uint64_t bytes;
    bool compacts;
  } cases[] = {{kCompactionSize, false}, {kCompactionSize + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    TempDir d;
    const size_t pad = c.bytes - cert_bytes - (4 + kProposalBaseSize + 4);
    auto big = chain.make(kZeroHash, 1, {Bytes(pad, 0x55)});
    std::vector<Message> pre{big.proposal};
    for (const auto& m : certificate_messages(cert, h2)) pre.push_back(m);
    const Bytes bytes = testing::log_bytes(pre);
    ASSERT_EQ(bytes.size(), c.bytes);
    testing::write_test_file(d.file("state.log"), std::string(as_chars(bytes)));
    SignedState s;
    s.own_id = kOwn;
    s.mark_path = d.file("state");
    s.log = open_state_log(d.file("state.log"), read_state_log(d.file("state.log")));
    ASSERT_EQ(s.log.size, c.bytes);

    Outbox fin{Finalized{cert, h2}};
    persist_and_send(s, senders, fin, delivery, mempool);
    EXPECT_EQ(s.log.last_compaction, c.compacts ? 2u : 0u);
    EXPECT_EQ(read_state_log(s.log.path).size(), c.compacts ? 6u : 7u);
    if (c.compacts) {
      // Twice in a row: the next finalization, one iteration on, finds a small log and leaves it.
      const Hash32 h3 = testing::filled(3);
      Outbox next{Finalized{certificate(3, h3, {0, 1, 2}, {0, 1, 2}), h3}};
      persist_and_send(s, senders, next, delivery, mempool);
      EXPECT_EQ(s.log.last_compaction, 2u);
      EXPECT_EQ(read_state_log(s.log.path).size(), 12u);
    }
  }
}

TEST_F(PersistTest, OneOutboxCanCompactTwice) {
  const Hash32 a = testing::filled(0xa), b = testing::filled(0xb);
  run({Message(timeout_of(kOwn, 99)), Message(timeout_of(kOwn, 120))});
  run({finalized(100, a), Message(timeout_of(kOwn, 150)), finalized(170, b)});
  EXPECT_EQ(state.log.last_compaction, 170u);
  auto log = on_disk();
  EXPECT_EQ(log.size(), 6u) << "only iteration 170's certificate is left";
  for (const auto& m : log) EXPECT_EQ(message_iteration(m), 170u);
  EXPECT_EQ(oracle->exempt(), 1u) << "the timeout of 150 was compacted away in its own call";

  // A message dropped by compaction is logged again when sent again.
  run({Message(timeout_of(kOwn, 150))});
  EXPECT_EQ(on_disk().size(), 7u);
}

TEST_F(PersistTest, FinalizationsAreRecordedForDelivery) {
  const Hash32 a = testing::filled(0xa), b = testing::filled(0xb);
  run({finalized(3, a), Notarized{4, b}, finalized(4, b)});
  EXPECT_TRUE(delivery.finalized_pending);
  EXPECT_EQ(delivery.finalized_hash, b);
  EXPECT_EQ(delivery.certificates.size(), 2u);
  EXPECT_EQ(delivery.certificates.at(a).iteration, 3u);
  for (const auto& r : recorders)
    if (r) {
      EXPECT_TRUE(r->frames.empty()) << "nothing is sent for a finalization";
    }
}

TEST_F(PersistTest, FullQueueLosesTheFrameOnlyForItsVoter) {
  recorders[0]->full = true;
  run({Message(timeout_of(kOwn, 1))});
  EXPECT_TRUE(recorders[0]->frames.empty());
  EXPECT_EQ(recorders[2]->frames.size(), 1u);
  EXPECT_EQ(recorders[3]->frames.size(), 1u);
  EXPECT_EQ(recorders[2]->frames[0], recorders[3]->frames[0]) << "one frame shared by every queue";
}

TEST_F(PersistTest, FailuresEndTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string message;
  } cases[] = {
      {"stopped sender", [&] { recorders[2]->stopped = true; }, "voterd: a sender thread stopped\n"},
      {"log not writable", [&] { state.log.file = *open_for_reading(state.log.path); },
       "voterd: writing " + state.log.path + ": Bad file descriptor\n"},
      // A mark write cut short by an earlier case's exit may have left a file there.
      {"mark not writable",
       [&] {
         ::unlink((state.mark_path + ".tmp").c_str());
         ::mkdir((state.mark_path + ".tmp").c_str(), 0700);
       },
       "voterd: writing " + state.mark_path + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::run_in_child([&] {
      c.spoil();
      run({Message(timeout_of(kOwn, 1))});
    });
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, c.message);
  }
  auto r = testing::run_in_child([&] {
    ::mkdir((state.log.path + ".tmp").c_str(), 0700);
    run({finalized(64, testing::filled(1))});
  });
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "voterd: compacting " + state.log.path + ": Is a directory\n");
}

// With a syncer the call only writes: the syncer's thread forces the log, writes the mark and then
// sends, outbox after outbox in order, so an own frame still never leaves before its record and
// the mark are on disk (the oracle checks each one as it is offered). Finalizations wait until
// their certificates are on disk; a compaction waits for everything handed over and runs in line.
TEST_F(PersistTest, WithASyncerFramesLeaveOnlyOnceTheLogIsOnDiskAndFinalizationsWaitForIt) {
  state.on_point = nullptr;  // the oracle checks from the queues alone; a hook would mean in line
  oracle->begin_call();
  state.syncer = std::make_unique<LogSyncer>(state.log, state.mark_path);
  ChainBuilder chain;
  auto a = chain.make(kZeroHash, 1, {to_bytes("a")});  // proposed by the own voter
  auto b = chain.make(a.hash, 2, {to_bytes("b")});
  std::vector<Outbox> outboxes{
      {Message(a.proposal), Message(vote_of(kOwn, 1, a.hash))},
      {Message(vote_of(0, 1, a.hash)), Message(final_of(kOwn, 1)), Finalized{a.certificate, a.hash}},
      {Message(vote_of(kOwn, 2, b.hash)), Message(final_of(kOwn, 2)), Finalized{b.certificate, b.hash}},
      {Message(vote_of(2, 2, b.hash))},
  };
  std::vector<Message> sent;
  for (Outbox out : outboxes) {
    for (const auto& item : out)
      if (const auto* m = std::get_if<Message>(&item)) sent.push_back(*m);
    run(out);
  }
  EXPECT_EQ(state.signed_through, 2u);
  EXPECT_TRUE(delivery.certificates.contains(a.hash) && delivery.certificates.contains(b.hash));
  EXPECT_FALSE(delivery.finalized_pending) << "taken for delivery only once on disk";
  state.syncer->drain();
  release_synced_finalizations(state, delivery);
  EXPECT_TRUE(delivery.finalized_pending);
  EXPECT_EQ(delivery.finalized_hash, b.hash) << "the newest";
  EXPECT_TRUE(state.unsynced_finalizations.empty());
  EXPECT_EQ(oracle->checked(), 5u);
  for (uint16_t v : {0, 2, 3}) EXPECT_EQ(recorders[v]->messages(), sent) << "voter " << v << ": in order";
  EXPECT_EQ(read_signed_through(state.mark_path), 2u);
  EXPECT_EQ(message_hash_set(on_disk()), state.log.logged);
  EXPECT_EQ(state.log.size, file_size());

  // A newer finalization taken meanwhile from elsewhere (a sync reply) is not replaced by an older
  // one coming off the disk.
  auto c = chain.make(b.hash, 3, {to_bytes("c")});
  run({Message(vote_of(kOwn, 3, c.hash)), Finalized{c.certificate, c.hash}});
  const Hash32 newer = testing::filled(0x77);
  record_certificate(delivery, newer, certificate(9, newer, {0, 1, 2}, {0, 1, 2}));
  delivery.finalized_hash = newer;
  state.syncer->drain();
  release_synced_finalizations(state, delivery);
  EXPECT_EQ(delivery.finalized_hash, newer);
  sent.push_back(Message(vote_of(kOwn, 3, c.hash)));

  // A finalization that compacts the log is done in line, after what was handed over.
  const Hash32 h = testing::filled(70);
  run({Message(vote_of(kOwn, 70, h))});
  run({Message(final_of(kOwn, 70)), finalized(70, h)});
  EXPECT_EQ(state.log.last_compaction, 70u);
  EXPECT_TRUE(delivery.finalized_pending);
  EXPECT_EQ(delivery.finalized_hash, h);
  EXPECT_EQ(recorders[0]->messages().size(), sent.size() + 2) << "both sent by the time the call returns";
  for (const auto& m : on_disk()) EXPECT_GE(message_iteration(m), 70u);
  EXPECT_EQ(oracle->checked(), 8u);
  state.syncer.reset();
}

}  // namespace
}  // namespace pb
