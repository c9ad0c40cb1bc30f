#include "engine_fixture.hpp"

namespace pb {
namespace {

using testing::filled;

class EngineStep : public testing::EngineFixture {
 protected:
  Outbox step(Engine& e) {
    Outbox out;
    engine_step(e, out);
    return out;
  }
};

TEST_F(EngineStep, LeaderProposesAndVotesOthersVoteOnIntake) {
  Engine leader = engine(1);
  leader.wall_ms = 1700000000000ull;
  Outbox out = step(leader);
  EXPECT_EQ(describe(out), "P1 V1@1");
  const Proposal& p = std::get<Proposal>(std::get<Message>(out[0]));
  EXPECT_EQ(p.block.parent, kZeroHash);
  EXPECT_EQ(p.block.time, 1700000000000ull);
  EXPECT_TRUE(p.block.txs.empty());
  EXPECT_EQ(leader.proposed, std::set<uint64_t>{1});
  EXPECT_EQ(leader.voted, std::set<uint64_t>{1});

  // Before 1970 the block time is still at least 1.
  Engine early = engine(1);
  EXPECT_EQ(std::get<Proposal>(std::get<Message>(step(early)[0])).block.time, 1u);

  Engine other = engine(0);
  EXPECT_EQ(describe(step(other)), "");
  ASSERT_TRUE(engine_handle(other, p));
  EXPECT_EQ(describe(step(other)), "V0@1");
  EXPECT_EQ(describe(step(other)), "");  // once per iteration
}

TEST_F(EngineStep, IdleWaitAndProposable) {
  CommitteeSchedule s = schedule();
  s.idle_ms = 1000;
  Engine e = engine(1, s);
  e.started_ms = 500;
  e.now_ms = 1499;
  EXPECT_EQ(describe(step(e)), "");
  e.now_ms = 1500;
  EXPECT_EQ(describe(step(e)), "P1 V1@1");

  Engine busy = engine(1, s);
  busy.started_ms = 500;
  busy.now_ms = 500;
  busy.proposable = {SharedTx(to_bytes("tx"))};
  Outbox out = step(busy);
  EXPECT_EQ(describe(out), "P1 V1@1");
  EXPECT_EQ(std::get<Proposal>(std::get<Message>(out[0])).block.txs, std::vector<Bytes>{to_bytes("tx")});
  EXPECT_TRUE(busy.proposable.empty());
}

// The leader of 7 (voter 3) with iteration 4 notarized and 5 and 6 given up.
TEST_F(EngineStep, ParentSearchAcrossTimeouts) {
  for (bool six_given_up : {true, false}) {
    Engine e = engine(3);
    e.wall_ms = 10;  // behind the parent's time: the block time is the parent's + 1
    const Hash32 parent = notarize(e, proposal(4, kZeroHash, 1000));
    timeout_quorum(e, 5);
    if (six_given_up) timeout_quorum(e, 6);
    e.iteration = 7;
    Outbox out = step(e);
    if (six_given_up) {
      ASSERT_EQ(describe(out).substr(0, 6), "P7 V3@");
      const Block& b = std::get<Proposal>(std::get<Message>(out[0])).block;
      EXPECT_EQ(b.parent, parent);
      EXPECT_EQ(b.time, 1001u);
    } else {
      EXPECT_EQ(describe(out), "N4") << "no parent, no proposal";
    }
  }
}

TEST_F(EngineStep, SignedThroughLimits) {
  Engine e = engine(3);
  e.signed_through = 7;
  e.iteration = 7;
  e.wall_ms = 5;
  for (uint64_t j = 1; j < 7; ++j) timeout_quorum(e, j);
  const Proposal p = proposal(7, kZeroHash, 5);
  engine_handle(e, p);
  // Leader of 7, a votable proposal, then a notarization: no proposal, vote or final of its own.
  EXPECT_EQ(describe(step(e)), "");
  for (uint16_t v = 0; v < 3; ++v) engine_handle(e, vote(v, 7, block_hash(p.block)));
  EXPECT_EQ(describe(step(e)), "P7 V0@7 V1@7 V2@7 N7");
  EXPECT_EQ(e.iteration, 8u);
  engine_handle(e, proposal(8, block_hash(p.block), 6));
  EXPECT_EQ(describe(step(e)), "V3@8");
}

TEST_F(EngineStep, TieBreakAndParentChecks) {
  Engine e = engine(0);
  e.iteration = 1;
  const Proposal a = proposal(1, kZeroHash, 5);
  const Proposal b = proposal(1, kZeroHash, 6);
  const Hash32 ha = block_hash(a.block), hb = block_hash(b.block);
  engine_handle(e, a);
  engine_handle(e, b);
  EXPECT_EQ(votable_proposal(e, 1), std::min(ha, hb));

  // Two proposals for 2, only one of which has a notarized parent: that one is voted, whatever
  // the hash order.
  Engine f = engine(0);
  notarize(f, a);
  f.iteration = 2;
  const Proposal on_notarized = proposal(2, ha, 10);
  const Proposal on_other = proposal(2, hb, 10);
  engine_handle(f, b);
  engine_handle(f, on_notarized);
  engine_handle(f, on_other);
  EXPECT_EQ(votable_proposal(f, 2), block_hash(on_notarized.block));

  // A block whose time equals its parent's is never voted for; one later by a millisecond is.
  Engine g = engine(0);
  notarize(g, a);
  engine_handle(g, proposal(2, ha, 5));
  EXPECT_EQ(votable_proposal(g, 2), std::nullopt);
  const Proposal later = proposal(2, ha, 6);
  engine_handle(g, later);
  EXPECT_EQ(votable_proposal(g, 2), block_hash(later.block));
  // A zero parent at iteration 2 needs iteration 1 given up.
  engine_handle(g, proposal(2, kZeroHash, 1));
  timeout_quorum(g, 1);
  EXPECT_EQ(votable_proposal(g, 2), std::min(block_hash(later.block), block_hash(proposal(2, kZeroHash, 1).block)));
}

TEST_F(EngineStep, TimedOutVoterAdvancesWithoutVoteOrFinal) {
  Engine e = engine(0);
  e.iteration = 3;
  e.timed_out.insert(3);
  timeout_quorum(e, 1);
  timeout_quorum(e, 2);
  const Proposal p = proposal(3, kZeroHash, 5);
  engine_handle(e, p);
  EXPECT_EQ(describe(step(e)), "");
  for (uint16_t v = 1; v < 4; ++v) engine_handle(e, vote(v, 3, block_hash(p.block)));
  // Leaving 3 it re-sends the certificate, then proposes in 4 as its leader.
  EXPECT_EQ(describe(step(e)), "P3 V1@3 V2@3 V3@3 P4 V0@4 N3");
  EXPECT_EQ(e.iteration, 4u);
}

TEST_F(EngineStep, NotarizationWithFinalsAlreadyTallied) {
  Engine e = engine(0);
  const Proposal p = proposal(1, kZeroHash, 5);
  engine_handle(e, p);
  final_quorum(e, 1);  // finals before votes: nothing to report yet
  EXPECT_EQ(e.newly_final, std::set<uint64_t>{1});
  EXPECT_EQ(describe(step(e)), "V0@1");
  EXPECT_EQ(e.newly_final, std::set<uint64_t>{1});
  engine_handle(e, vote(1, 1, block_hash(p.block)));
  engine_handle(e, vote(2, 1, block_hash(p.block)));
  Outbox out = step(e);
  EXPECT_EQ(describe(out), "F0@1 P1 V0@1 V1@1 V2@1 N1 Z1");
  EXPECT_EQ(e.iteration, 2u);
  const Finalized& z = std::get<Finalized>(out.back());
  EXPECT_EQ(z.hash, block_hash(p.block));
  EXPECT_TRUE(certificate_proves(e.schedule, e.keys, z.certificate, z.hash));
  EXPECT_EQ(z.certificate.votes.size(), 3u);
  EXPECT_EQ(z.certificate.finals.size(), 3u);  // voter 0's final was already there
  EXPECT_EQ(e.finalized.at(1), z.hash);
}

TEST_F(EngineStep, JumpToTheNewestDecidedIteration) {
  for (bool ten_given_up : {false, true}) {
    Engine e = engine(0);
    e.iteration = 10;
    timeout_quorum(e, 12);
    if (ten_given_up) timeout_quorum(e, 10);
    EXPECT_EQ(describe(step(e)), ten_given_up ? "T0@10 T1@10 T2@10" : "");
    EXPECT_EQ(e.iteration, 13u);
  }
}

TEST_F(EngineStep, PruningKeepsSixtyFourIterations) {
  // Finalizing arbitrary iterations by hand: notarized entries with a final quorum.
  auto finalize = [&](Engine& e, uint64_t it) {
    e.notarized[it] = filled(static_cast<uint8_t>(it));
    final_quorum(e, it);
    step(e);
  };
  Engine e = engine(0);
  e.iteration = 200;  // the step neither proposes nor advances on its own here
  e.timed_out.insert(30);
  e.timed_out.insert(40);
  timeout_quorum(e, 35);
  finalize(e, 63);
  EXPECT_EQ(e.floor, 0u);
  finalize(e, 100);
  EXPECT_EQ(e.floor, 36u);
  EXPECT_EQ(e.timed_out, std::set<uint64_t>{40});
  EXPECT_FALSE(e.timeout_tally.contains(35));
  EXPECT_TRUE(e.notarized.contains(63));
  finalize(e, 99);
  EXPECT_EQ(e.floor, 36u);
  EXPECT_FALSE(engine_handle(e, vote(1, 35, filled(1))));
}

TEST_F(EngineStep, BoundedScheduleHoldsTheIteration) {
  CommitteeSchedule s = schedule();
  s.period_length = 10;
  s.bounded = true;
  Engine e = engine(0, s);
  e.iteration = 10;
  for (uint64_t j = 1; j < 10; ++j) timeout_quorum(e, j);
  const Proposal p = proposal(10, kZeroHash, 5);
  notarize(e, p);
  EXPECT_EQ(describe(step(e)), "V0@10 N10");  // votes, but no final and no advance
  EXPECT_EQ(e.iteration, 10u);
  // A committee for the next period lets the next step finish the iteration.
  e.schedule.committees.push_back(committee_equal(4));
  EXPECT_EQ(describe(step(e)), "F0@10 P10 V0@10 V1@10 V2@10");
  EXPECT_EQ(e.iteration, 11u);
}

}  // namespace
}  // namespace pb
