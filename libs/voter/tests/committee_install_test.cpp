/*
 * Exercises install_committee, which takes one RotatedCommittee and updates an engine, its senders
 * and its admission state together. The fixture builds these three for voter 1 of 7, and its
 * install helper hands the same objects to each call, so a test can install several committees in
 * a row and see their combined effect. Stakes extend the schedule, keys grow or replace the
 * engine's key table, and addresses start senders and admit their IPs. The outbox returned holds
 * what the engine has to send after the change.
 */
#include <gtest/gtest.h>

#include "platform/testing/child.hpp"
#include "voter/committee_install.hpp"
#include "voter_rig.hpp"

namespace pb {
namespace {

using testing::voter_key;

constexpr uint16_t kOwn = 1;

// The text must parse: the result is dereferenced unchecked.
IpAddress ip(const char* text) { return *parse_ip_address(text); }

// A voter of 7 peers with rotation (period 10, committees of 4): voters 0..3 serve periods 0 and 1.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : engine(engine_new(make_schedule(), testing::voter_keys(7), voter_key(kOwn), kOwn)),
        admission(std::make_shared<AdmissionState>(std::vector<IpAddress>{ip("10.0.0.1")})) {
    // Seven empty slots: no voter has a sender yet, so even a known voter such as 3 can get one
    // from an address entry.
    senders.queues.resize(7);
  }

  // Static because the constructor calls it while initializing the first member.
  static CommitteeSchedule make_schedule() {
    VoterConfig config;
    config.timeout_ms = 1000;
    config.chain_id = testing::kTestChain;
    return *initial_schedule(7, config, RotationParams{10, 4});
  }

  Outbox install(const RotatedCommittee& c) {
    return install_committee(c, engine, senders, *admission, kOwn, testing::kTestChain);
  }
  bool admitted(const char* text) { return admit_address(admission, ip(text), "voter").has_value(); }

  Engine engine;
  SenderList senders;
  std::shared_ptr<AdmissionState> admission;
};

TEST_F(InstallTest, KeysGrowTheTableWithTheOwnKeyInTheGaps) {
  Key32 not_a_point;
  not_a_point.fill(0xff);  // y above the field prime
  ASSERT_FALSE(ed25519_is_point(not_a_point));
  const Key32 k7 = voter_key(70).public_key(), k9 = voter_key(90).public_key(), k2 = voter_key(20).public_key();

  // Index 12 would stretch the table to 13 keys if the length were raised before the key is
  // checked.
  install({.stakes = {{0, 1}}, .keys = {{12, not_a_point}}, .addresses = {}});
  EXPECT_EQ(engine.keys.size(), 7u) << "an entry that is not a point changes nothing, not even the length";

  // Entry 7 makes 8 keys and entry 9 makes 10, which leaves slot 8 as the gap. The last entry for
  // 9 is not a point, so the key before it stays.
  install({.stakes = {{0, 1}},
           .keys = {{7, k7}, {9, k9}, {2, k2}, {9, voter_key(91).public_key()}, {9, not_a_point}},
           .addresses = {}});
  ASSERT_EQ(engine.keys.size(), 10u);
  EXPECT_EQ(engine.keys[7], k7);
  EXPECT_EQ(engine.keys[8], voter_key(kOwn).public_key());
  EXPECT_EQ(engine.keys[9], voter_key(91).public_key()) << "a later entry for the same voter wins";
  EXPECT_EQ(engine.keys[2], k2) << "a known voter's key is replaced";
}

TEST_F(InstallTest, SendersAndAdmissionForNewMembersOnly) {
  install({.stakes = {{0, 1}},
           .keys = {},
           .addresses = {{9, "[::ffff:10.0.0.7]:7001"},
                         {9, "10.0.0.8:7001"},
                         {kOwn, "10.0.0.9:7001"},
                         {12, "no-such-host.invalid:7001"},
                         {3, "10.0.0.3:7001"}}});
  ASSERT_EQ(senders.size(), 13u) << "padded up to the highest address entry";
  EXPECT_TRUE(senders.has(9));
  EXPECT_TRUE(admitted("10.0.0.7")) << "an IPv4-mapped address is admitted as IPv4";
  EXPECT_FALSE(admitted("10.0.0.8")) << "a second entry for a voter with a sender changes nothing";
  EXPECT_FALSE(senders.has(kOwn));
  EXPECT_FALSE(admitted("10.0.0.9")) << "the own entry starts nothing and admits nothing";
  EXPECT_TRUE(senders.has(12)) << "an address that does not resolve still gets its sender";
  EXPECT_TRUE(senders.has(3));
  for (size_t v : {0, 2, 4, 5, 6, 7, 8, 10, 11}) EXPECT_FALSE(senders.has(v)) << v;

  // Comparing the queue pointer shows that the sender itself was kept, not replaced by an equal
  // one.
  auto kept = senders.queues[9];
  install({.stakes = {{0, 1}}, .keys = {}, .addresses = {{9, "10.0.0.10:7001"}}});
  EXPECT_EQ(senders.queues[9], kept) << "an existing sender keeps its old address";
  EXPECT_FALSE(admitted("10.0.0.10"));
}

TEST_F(InstallTest, CommitteesServeTheNextPeriodsInCallOrder) {
  // Voter 5 keeps stake 5 and voter 6 has 2, so the total is 7; taking the later 9 would give 11.
  install({.stakes = {{5, 5}, {4, 0}, {6, 2}, {5, 9}}, .keys = {}, .addresses = {}});
  install({.stakes = {{2, 1}}, .keys = {}, .addresses = {}});
  ASSERT_EQ(engine.schedule.committees.size(), 4u);
  const Committee& p2 = committee_for_iteration(engine.schedule, 21);
  EXPECT_EQ(p2.ids, (std::vector<uint16_t>{5, 6})) << "zero stakes dropped, sorted, the first of a repeated id kept";
  EXPECT_EQ(p2.total, 7u);
  EXPECT_EQ(committee_for_iteration(engine.schedule, 31).ids, (std::vector<uint16_t>{2}));
  // Two initial and two installed committees cover four periods of 10 iterations, which end before
  // 41.
  EXPECT_FALSE(schedule_covers(engine.schedule, 41));
}

TEST_F(InstallTest, ReturnsTheStepOfTheExtendedSchedule) {
  // Voter 1 leads iteration 1 and proposes at its first step.
  engine.wall_ms = 1'700'000'000'000;
  Outbox out = install({.stakes = {{0, 1}}, .keys = {}, .addresses = {}});
  ASSERT_FALSE(out.empty());
  const auto* m = std::get_if<Message>(&out[0]);
  ASSERT_TRUE(m && std::holds_alternative<Proposal>(*m));
  EXPECT_EQ(message_iteration(*m), 1u);
}

TEST_F(InstallTest, NoStakeLeftStopsTheProcess) {
  // Runs in a child because the failure ends the process, which would take the other tests with
  // it.
  auto r = testing::run_in_child([&] { install({.stakes = {{0, 0}, {3, 0}}, .keys = {}, .addresses = {}}); });
  EXPECT_NE(r.exit_status, 0);
  EXPECT_NE(r.err.find("a committee needs stake"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pb
