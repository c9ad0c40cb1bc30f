/*
 * Checks which timeouts an engine signs when its timer fires and which messages it sends again on
 * a rebroadcast. Each test builds an engine from the fixture, sets its iteration and tallies
 * directly or through engine_handle, then calls fire or rebroadcast and compares the outbox as
 * text, where T0@6 is voter 0's timeout for iteration 6. Firing records the timeout in the
 * engine's state, and a later rebroadcast sends it again from there.
 */
#include "engine_fixture.hpp"

namespace pb {
namespace {

using testing::filled;

class EngineTimer : public testing::EngineFixture {
 protected:
  Outbox fire(Engine& e) {
    Outbox out;
    engine_timeout(e, out);
    return out;
  }
  Outbox rebroadcast(const Engine& e) {
    Outbox out;
    engine_rebroadcast(e, out);
    return out;
  }
};

TEST_F(EngineTimer, TimeoutEligibility) {
  struct Case {
    const char* name;
    uint64_t signed_through;
    bool voted;
    bool own_final;
    bool signs;
  };
  // The mark is signed_through. With iteration 6, a mark of 3 leaves the engine free to sign,
  // while a mark of 6 or 9 requires its own recorded vote for 6 and no own final for it.
  const std::vector<Case> cases = {
      {"above the mark", 3, false, false, true},
      {"at the mark, not voted", 6, false, false, false},
      {"at the mark, voted, no own final", 6, true, false, true},
      {"at the mark, voted, own final", 6, true, true, false},
      {"below the mark, voted, no own final", 9, true, false, true},
  };
  for (const Case& c : cases) {
    Engine e = engine(0);
    e.iteration = 6;
    e.signed_through = c.signed_through;
    if (c.voted) e.voted.insert(6);
    if (c.own_final) engine_handle(e, fin(0, 6));
    EXPECT_EQ(describe(fire(e)), c.signs ? "T0@6" : "") << c.name;
    EXPECT_EQ(e.timed_out.contains(6), c.signs) << c.name;
    EXPECT_EQ(e.timeout_tally.contains(6) && e.timeout_tally.at(6).contains(0), c.signs) << c.name;
  }

  // A non-member signs nothing (voter 4 has a key but no seat).
  Engine outsider = engine(4);
  outsider.iteration = 6;
  EXPECT_EQ(describe(fire(outsider)), "");
}

TEST_F(EngineTimer, OneTimeoutPerIterationButResentEveryTime) {
  Engine e = engine(0);
  e.iteration = 6;
  e.signed_through = 3;
  EXPECT_EQ(describe(fire(e)), "T0@6");
  // The second firing adds nothing because the timeout for 6 is already recorded; only the
  // rebroadcast repeats it.
  EXPECT_EQ(describe(fire(e)), "");
  EXPECT_EQ(describe(rebroadcast(e)), "T0@6");
}

TEST_F(EngineTimer, WindowStart) {
  struct Case {
    uint64_t iteration;
    std::vector<uint64_t> notarized;
    uint64_t first;  // first iteration of the window
  };
  // The cases fit a start at the smaller of iteration - 4 and the newest notarized iteration not
  // above the current one, or 1 when there is none. At iteration 10, {3, 10} gives min(10, 6) = 6,
  // while {3, 12} ignores 12 and gives 3.
  const std::vector<Case> cases = {
      {10, {9}, 6}, {10, {2}, 2}, {10, {}, 1}, {3, {}, 1}, {10, {3, 10}, 6}, {10, {3, 12}, 3},
  };
  for (const Case& c : cases) {
    Engine e = engine(0);
    e.iteration = c.iteration;
    // Timeouts are stored for 1 to 12 whatever the current iteration, so the window alone decides
    // what comes out and later ones must stay out.
    for (uint64_t j = 1; j <= 12; ++j) e.timeout_tally[j][0] = timeout(0, j).signature;
    for (uint64_t n : c.notarized) e.notarized[n] = filled(static_cast<uint8_t>(n));
    std::string expected;
    for (uint64_t j = c.first; j <= c.iteration; ++j)
      expected += (expected.empty() ? "" : " ") + ("T0@" + std::to_string(j));
    EXPECT_EQ(describe(rebroadcast(e)), expected) << "iteration " << c.iteration;
  }
}

TEST_F(EngineTimer, WindowContentsInOrder) {
  Engine e = engine(1);
  e.iteration = 2;
  const Proposal p = proposal(1, kZeroHash, 5);
  const Hash32 h = block_hash(p.block);
  engine_handle(e, p);
  // Votes arrive out of voter order, so the ascending order expected below cannot come from
  // arrival.
  for (uint16_t v : {3, 2, 0, 1}) engine_handle(e, vote(v, 1, h));
  engine_handle(e, vote(1, 1, filled(9)));  // an own vote for another hash, sorted by hash
  engine_handle(e, timeout(1, 1));
  engine_handle(e, fin(1, 1));
  // The current iteration's proposals follow the window even without any vote for them.
  engine_handle(e, proposal(2, h, 6));
  engine_handle(e, proposal(2, h, 7));
  // By index: 0 to 4 are the proposal with its four votes, 5 and 6 the engine's own votes, 7 its
  // timeout, 8 its final, 9 the proposal again, 10 and 11 the current proposals. The own vote for
  // h therefore appears twice.
  EXPECT_EQ(describe(rebroadcast(e)), "P1 V0@1 V1@1 V2@1 V3@1 V1@1 V1@1 T1@1 F1@1 P1 P2 P2");
  // Own votes come in ascending hash order.
  Outbox out = rebroadcast(e);
  const Hash32 first = std::get<Vote>(std::get<Message>(out[5])).hash;
  const Hash32 second = std::get<Vote>(std::get<Message>(out[6])).hash;
  EXPECT_LT(first, second);
  // Current proposals in ascending hash order.
  const Hash32 c1 = block_hash(std::get<Proposal>(std::get<Message>(out[10])).block);
  const Hash32 c2 = block_hash(std::get<Proposal>(std::get<Message>(out[11])).block);
  EXPECT_LT(c1, c2);
}

}  // namespace
}  // namespace pb
