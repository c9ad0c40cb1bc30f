// What peers can make the engine hold: messages beyond the horizon, a leader's open proposals in
// bytes, proposals per iteration and vote hashes per voter. None of it may cost an honest
// committee its progress, so each case also shows what still gets through.
#include "engine_fixture.hpp"

namespace pb {
namespace {

using testing::filled;

class EngineBounds : public testing::EngineFixture {};

TEST_F(EngineBounds, FarAheadIsDroppedUntilAThirdOfTheStakeIsThere) {
  Engine e = engine(0);
  e.ahead_iterations = 100;
  EXPECT_EQ(engine_horizon(e), 101u);
  EXPECT_TRUE(engine_handle(e, timeout(1, 101)));
  // One voter alone far ahead (a faulty one, say) moves nothing, whatever it signs.
  EXPECT_FALSE(engine_handle(e, timeout(1, 5000)));
  EXPECT_FALSE(engine_handle(e, vote(1, 5001, filled(3))));
  EXPECT_FALSE(engine_handle(e, proposal(5001, kZeroHash, 9)));  // 5001 is led by voter 1
  EXPECT_FALSE(e.timeout_tally.contains(5000));
  EXPECT_FALSE(e.proposal_hashes.contains(5001));
  EXPECT_EQ(e.reach, 0u);
  // A forged signature beyond the horizon raises nothing.
  Timeout forged = timeout(2, 6000);
  forged.signature = timeout(4, 6000).signature;
  EXPECT_FALSE(engine_handle(e, forged));
  EXPECT_EQ(e.reach, 0u);
  // A second voter there: two of four hold a third of the stake, so the committee got that far
  // and what they sign there is kept.
  EXPECT_TRUE(engine_handle(e, timeout(2, 5000)));
  EXPECT_EQ(e.reach, 5000u);
  EXPECT_EQ(engine_horizon(e), 5100u);
  EXPECT_TRUE(engine_handle(e, timeout(1, 5000)));
  EXPECT_TRUE(engine_handle(e, timeout(3, 5000)));
  // With the timeout quorum at 5000 the voter moves straight past it.
  Outbox out;
  engine_step(e, out);
  EXPECT_EQ(e.iteration, 5001u);
  EXPECT_FALSE(engine_handle(e, timeout(1, 5000 + 1 + 100 + 1)));
}

TEST_F(EngineBounds, RestoredOwnMessagesIgnoreTheHorizon) {
  Engine e = engine(0);
  e.ahead_iterations = 10;
  const Vote own = vote(0, 900, filled(5));
  engine_restore_own(e, own);
  EXPECT_TRUE(e.voted.contains(900));
  EXPECT_FALSE(e.restoring);
}

TEST_F(EngineBounds, OpenProposalBytesPerLeader) {
  Engine e = engine(0);
  // Voter 1 leads 1, 5, 9, ...; each proposal carries one transaction of 1,000 bytes (1,123 encoded).
  auto big = [&](uint64_t it, uint64_t time) { return proposal(it, kZeroHash, time, {Bytes(1000, 7)}); };
  const uint64_t size = proposal_encoded_size(big(1, 1));
  e.leader_proposal_bytes = 3 * size;
  e.iteration = 5;
  const Proposal old = big(1, 1), current = big(5, 2), ahead = big(9, 3), far = big(41, 4);
  for (const auto& p : {old, current, far}) EXPECT_TRUE(engine_handle(e, p));
  EXPECT_EQ(e.open_proposal_bytes.at(1), 3 * size);
  // Full: a nearer proposal ahead pushes out the farthest one.
  EXPECT_TRUE(engine_handle(e, ahead));
  EXPECT_FALSE(e.proposals.contains(block_hash(far.block)));
  // Full again: the next one further ahead pushes out the oldest below the current iteration.
  EXPECT_TRUE(engine_handle(e, big(13, 5)));
  EXPECT_FALSE(e.proposals.contains(block_hash(old.block)));
  // Nothing left to give way (current and nearer ones stay): refused.
  EXPECT_FALSE(engine_handle(e, big(17, 6)));
  EXPECT_TRUE(e.proposals.contains(block_hash(current.block)));
  EXPECT_EQ(e.open_proposal_bytes.at(1), 3 * size);
  // Another leader has its own room.
  EXPECT_TRUE(engine_handle(e, proposal(6, kZeroHash, 7, {Bytes(1000, 8)})));
  // A notarized proposal no longer counts, and one that is notarized already is always taken.
  const Hash32 h17 = block_hash(big(17, 6).block);
  for (uint16_t v = 0; v < 3; ++v) engine_handle(e, vote(v, 17, h17));
  EXPECT_TRUE(engine_handle(e, big(17, 6)));
  notarize(e, current);
  EXPECT_EQ(e.open_proposal_bytes.at(1), 2 * size);
  // Pruning gives the bytes back.
  final_quorum(e, 200);
  notarize(e, proposal(200, kZeroHash, 9));
  Outbox out;
  engine_step(e, out);
  EXPECT_GE(e.floor, 136u);
  EXPECT_FALSE(e.open_proposal_bytes.contains(1));
}

// Votes name a hash, not the iteration its block was proposed in: a quorum in iteration 5 for the
// block of iteration 9 does not make that block notarized, and its bytes stay counted until pruned.
TEST_F(EngineBounds, AQuorumForABlockOfAnotherIterationKeepsItOpen) {
  Engine e = engine(0);
  const Proposal p = proposal(9, kZeroHash, 5, {Bytes(100, 1)});
  ASSERT_TRUE(engine_handle(e, p));
  const uint64_t size = e.open_proposal_bytes.at(1);
  for (uint16_t v = 0; v < 3; ++v) engine_handle(e, vote(v, 5, block_hash(p.block)));
  EXPECT_EQ(e.notarized.at(5), block_hash(p.block));
  EXPECT_EQ(e.open_proposal_bytes.at(1), size);
  final_quorum(e, 200);
  notarize(e, proposal(200, kZeroHash, 9));
  Outbox out;
  engine_step(e, out);
  EXPECT_FALSE(e.proposals.contains(block_hash(p.block)));
  EXPECT_FALSE(e.open_proposal_bytes.contains(1));
}

TEST_F(EngineBounds, ProposalsPerIterationAndVoteHashesPerVoter) {
  Engine e = engine(0);
  for (uint64_t t = 1; t <= kEngineProposalsPerIteration; ++t) EXPECT_TRUE(engine_handle(e, proposal(1, kZeroHash, t)));
  const Proposal extra = proposal(1, kZeroHash, 100);
  EXPECT_FALSE(engine_handle(e, extra));
  // Unless votes of a third of the stake back it (an honest voter among them: a faulty leader may
  // have split the honest votes, and others may notarize it with the faulty voters' votes).
  engine_handle(e, vote(0, 1, block_hash(extra.block)));
  EXPECT_FALSE(engine_handle(e, extra)) << "one of four is not a third";
  engine_handle(e, vote(2, 1, block_hash(extra.block)));
  EXPECT_TRUE(engine_handle(e, extra));
  // Or the votes notarized it.
  const Proposal late = proposal(5, kZeroHash, 102);
  for (uint64_t t = 1; t <= kEngineProposalsPerIteration; ++t) engine_handle(e, proposal(5, kZeroHash, 200 + t));
  for (uint16_t v = 0; v < 3; ++v) engine_handle(e, vote(v, 5, block_hash(late.block)));
  EXPECT_TRUE(engine_handle(e, late));

  // A voter's votes for blocks nobody proposed take at most kEngineVoteHashesPerVoter places of an
  // iteration: each further one pushes out one of them.
  for (uint8_t k = 0; k < kEngineVoteHashesPerVoter + 3; ++k) EXPECT_TRUE(engine_handle(e, vote(3, 2, filled(10 + k))));
  size_t held = 0;
  for (const auto& [key, tally] : e.vote_tally) held += key.first == 2 && tally.contains(3);
  EXPECT_EQ(held, kEngineVoteHashesPerVoter);
  // Its vote for a real proposal always finds room, and is then not pushed out: a faulty voter's
  // vote may be the one that completes a quorum (here the leader split the honest votes).
  const Proposal a = proposal(2, kZeroHash, 1), b = proposal(2, kZeroHash, 2);
  engine_handle(e, a);
  engine_handle(e, b);
  const Hash32 ha = block_hash(a.block), hb = block_hash(b.block);
  EXPECT_TRUE(engine_handle(e, vote(0, 2, ha)));
  EXPECT_TRUE(engine_handle(e, vote(1, 2, ha)));
  EXPECT_TRUE(engine_handle(e, vote(2, 2, hb)));
  EXPECT_TRUE(engine_handle(e, vote(3, 2, ha)));
  for (uint8_t k = 0; k < 20; ++k) engine_handle(e, vote(3, 2, filled(100 + k)));
  EXPECT_EQ(e.notarized.at(2), ha);
  EXPECT_TRUE(e.vote_tally.at(std::make_pair(uint64_t{2}, ha)).contains(3));
  // Other voters and iterations are untouched.
  EXPECT_TRUE(engine_handle(e, vote(2, 2, filled(10))));
  EXPECT_TRUE(engine_handle(e, vote(3, 3, filled(50))));
}

}  // namespace
}  // namespace pb
