#include "engine_fixture.hpp"

namespace pb {
namespace {

using testing::filled;

class EngineIntake : public testing::EngineFixture {};

TEST_F(EngineIntake, ProposalRefusals) {
  Engine e = engine(0);
  // Iteration 0: refused even when signed by its leader (voter 0).
  EXPECT_FALSE(engine_handle(e, proposal(0, kZeroHash, 5)));
  // The leader of 1 is voter 1; a valid proposal of voter 0 for 1 is refused.
  EXPECT_FALSE(engine_handle(e, sign_proposal(voters.signing[0], chain, Block{1, kZeroHash, 0, 5, {}})));
  // The right leader with another voter's signature.
  Proposal forged = proposal(1, kZeroHash, 5);
  forged.signature = proposal(4, kZeroHash, 5).signature;
  EXPECT_FALSE(engine_handle(e, forged));
  // The same proposal twice: accepted once.
  const Proposal p = proposal(1, kZeroHash, 5);
  EXPECT_TRUE(engine_handle(e, p));
  EXPECT_FALSE(engine_handle(e, p));
  EXPECT_EQ(e.proposal_hashes[1].size(), 1u);
  // A second, different proposal of the same leader is recorded beside it, in hash order.
  const Proposal q = proposal(1, kZeroHash, 6);
  EXPECT_TRUE(engine_handle(e, q));
  const std::set<Hash32> both{block_hash(p.block), block_hash(q.block)};
  EXPECT_EQ(e.proposal_hashes[1], both);
  EXPECT_EQ(e.proposals.size(), 2u);
  EXPECT_TRUE(e.newly_notarized.empty());
}

TEST_F(EngineIntake, VotesNotarizeTheFirstHashToReachAQuorum) {
  Engine e = engine(0);
  const Hash32 h1 = filled(1), h2 = filled(2);
  EXPECT_TRUE(engine_handle(e, vote(0, 3, h1)));
  EXPECT_TRUE(engine_handle(e, vote(1, 3, h1)));
  EXPECT_FALSE(e.notarized.contains(3));
  EXPECT_TRUE(engine_handle(e, vote(2, 3, h1)));
  EXPECT_EQ(e.notarized.at(3), h1);
  EXPECT_EQ(e.newly_notarized, (std::vector<std::pair<uint64_t, Hash32>>{{3, h1}}));
  EXPECT_TRUE(engine_handle(e, vote(3, 3, h1)));  // new voter: true, but nothing changes
  EXPECT_EQ(e.newly_notarized.size(), 1u);
  // A second hash reaching a quorum later is tallied, never notarized.
  for (uint16_t v = 1; v < 4; ++v) EXPECT_TRUE(engine_handle(e, vote(v, 3, h2)));
  EXPECT_EQ(e.notarized.at(3), h1);
  EXPECT_EQ(e.newly_notarized.size(), 1u);
  EXPECT_EQ(e.vote_tally[std::make_pair(uint64_t{3}, h2)].size(), 3u);
}

TEST_F(EngineIntake, RepeatsAndReplacedSignatures) {
  Engine e = engine(0);
  const Vote v = vote(1, 3, filled(1));
  EXPECT_TRUE(engine_handle(e, v));
  EXPECT_FALSE(engine_handle(e, v));
  // After voter 1's key is replaced (committee installation), its new valid signature replaces the
  // stored one, and the result is still false: nothing new happened.
  e.keys[1] = voters.keys[4];
  const Vote again = sign_vote(voters.signing[4], chain, 1, 3, filled(1));
  EXPECT_FALSE(engine_handle(e, again));
  EXPECT_EQ(e.vote_tally[std::make_pair(uint64_t{3}, filled(1))].at(1), again.signature);
  EXPECT_FALSE(engine_handle(e, timeout(1, 3)));  // the old key no longer verifies
}

TEST_F(EngineIntake, SignerRefusals) {
  // Voter 4 holds a key but no seat; with a five-seat committee and four keys, voter 4 has a seat
  // but no key.
  Engine e = engine(0);
  Engine four_keys =
      engine_new(schedule(5), KeyTable(voters.keys.begin(), voters.keys.begin() + 4), voters.signing[0], 0);
  struct Case {
    const char* name;
    Engine* engine;
    Message message;
  };
  Timeout timeout_as_final = timeout(1, 3);
  timeout_as_final.signature = fin(1, 3).signature;
  Final final_as_timeout = fin(1, 3);
  final_as_timeout.signature = timeout(1, 3).signature;
  Vote other_chain = sign_vote(voters.signing[1], filled(0xe2), 1, 3, filled(1));
  const std::vector<Case> cases = {
      {"vote of a non-member", &e, vote(4, 3, filled(1))},
      {"timeout of a non-member", &e, timeout(4, 3)},
      {"final of a non-member", &e, fin(4, 3)},
      {"vote of a member without a key", &four_keys, vote(4, 3, filled(1))},
      {"timeout signed as a final", &e, timeout_as_final},
      {"final signed as a timeout", &e, final_as_timeout},
      {"vote of another chain", &e, other_chain},
  };
  for (const Case& c : cases) EXPECT_FALSE(engine_handle(*c.engine, c.message)) << c.name;
  EXPECT_TRUE(e.vote_tally.empty());
  EXPECT_TRUE(e.timeout_tally.empty());
  EXPECT_TRUE(e.final_tally.empty());
}

TEST_F(EngineIntake, FinalsQuorum) {
  Engine e = engine(0);
  EXPECT_TRUE(engine_handle(e, fin(0, 5)));
  EXPECT_TRUE(engine_handle(e, fin(1, 5)));
  EXPECT_TRUE(e.newly_final.empty());
  EXPECT_TRUE(engine_handle(e, fin(2, 5)));
  EXPECT_EQ(e.newly_final, std::set<uint64_t>{5});
  // An iteration already reported as finalized is not added again.
  e.finalized[6] = filled(6);
  final_quorum(e, 6);
  EXPECT_EQ(e.newly_final, std::set<uint64_t>{5});
}

TEST_F(EngineIntake, FloorAndBoundedSchedule) {
  Engine e = engine(0);
  e.floor = 10;
  EXPECT_FALSE(engine_handle(e, vote(1, 9, filled(1))));
  EXPECT_FALSE(engine_handle(e, proposal(9, kZeroHash, 1)));
  EXPECT_TRUE(engine_handle(e, vote(1, 10, filled(1))));

  CommitteeSchedule bounded = schedule();
  bounded.period_length = 10;
  bounded.bounded = true;
  Engine b = engine(0, bounded);
  EXPECT_FALSE(engine_handle(b, vote(1, 11, filled(1))));
  EXPECT_TRUE(b.beyond_schedule);
  b.beyond_schedule = false;
  EXPECT_TRUE(engine_handle(b, vote(1, 10, filled(1))));
  EXPECT_FALSE(b.beyond_schedule);
}

TEST_F(EngineIntake, RestoreOwnMarksOnlyOwnMessages) {
  Engine e = engine(1);
  engine_restore_own(e, vote(1, 4, filled(1)));
  engine_restore_own(e, vote(2, 5, filled(1)));
  engine_restore_own(e, timeout(1, 6));
  engine_restore_own(e, fin(1, 7));
  engine_restore_own(e, proposal(5, kZeroHash, 1));  // leader of 5 is voter 1
  engine_restore_own(e, proposal(2, kZeroHash, 1));  // someone else's
  EXPECT_EQ(e.voted, std::set<uint64_t>{4});
  EXPECT_EQ(e.timed_out, std::set<uint64_t>{6});
  EXPECT_EQ(e.proposed, std::set<uint64_t>{5});
  EXPECT_EQ(e.vote_tally.size(), 2u);
  EXPECT_TRUE(e.final_tally.at(7).contains(1));
  EXPECT_EQ(e.proposals.size(), 2u);
}

}  // namespace
}  // namespace pb
