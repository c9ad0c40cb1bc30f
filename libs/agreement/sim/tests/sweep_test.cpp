// The bounded sweep: a few hundred seeds per committee size with every fault kind, split into
// slices so CTest runs them in parallel. A failing seed prints its setup, its violations and the
// tail of its trace (`agreement-sim --voters N --seeds S..S --trace` prints all of it).
#include <gtest/gtest.h>

#include <cstdio>

#include "agreement/sim/simulator.hpp"

namespace pb::sim {
namespace {

// Short runs (faults for at most three timeouts, three blocks after the heal) keep the sweep to
// about two minutes of processor time under the sanitizers; the runner sweeps with longer runs.
constexpr uint64_t kSeedsPerSize = 200;

struct Slice {
  uint16_t voters;
  uint64_t slice;
  uint64_t slices;  // larger committees cost more per seed and get more slices
};

class Sweep : public ::testing::TestWithParam<Slice> {};

// Runs the seeds and fails on the first violation (shown with its trace); prints the most bytes an
// honest voter's engine held and the longest wait of a transaction, over all of them.
void sweep(SimConfig config, uint64_t first, uint64_t end, uint64_t step) {
  uint64_t blocks = 0, peak = 0, delay = 0, finalized = 0;
  for (uint64_t seed = first; seed < end; seed += step) {
    config.seed = seed;
    SimResult r = run_simulation(config);
    blocks += r.blocks_finalized;
    finalized += r.txs_finalized;
    delay = std::max(delay, r.max_tx_delay);
    for (uint64_t b : r.peak_bytes) peak = std::max(peak, b);
    if (!r.violations.empty()) {
      config.trace = true;
      FAIL() << describe_failure(run_simulation(config));
    }
  }
  EXPECT_GT(blocks, 0u);
  EXPECT_GT(finalized, 0u);
  std::printf(
      "%u voters, faults %s: %llu blocks; peak bytes of an honest engine %llu (bound %llu); longest "
      "transaction wait after the heal %llu iterations (bound %llu)\n",
      config.voters, fault_names(config.faults).c_str(), static_cast<unsigned long long>(blocks),
      static_cast<unsigned long long>(peak), static_cast<unsigned long long>(memory_bound(config)),
      static_cast<unsigned long long>(delay), static_cast<unsigned long long>(tx_delay_bound(config)));
}

TEST_P(Sweep, NoViolations) {
  const auto [voters, slice, slices] = GetParam();
  SimConfig config;
  config.voters = voters;
  config.fault_timeouts = 3;
  config.liveness_blocks = 3;
  sweep(config, slice, kSeedsPerSize, slices);
}

// A faulty leader re-sending proposals for its next two iterations with every pending transaction
// must not keep them out of the honest blocks between: each waits a few iterations at most. Longer
// runs than the sweep's, so that many transactions are submitted after the heal.
TEST(Simulator, ClaimsAheadDelayTransactionsByAFewIterationsAtMost) {
  for (uint16_t voters : {4, 7}) {
    SimConfig config;
    config.voters = voters;
    config.faults = kClaimAhead;
    config.fault_timeouts = 3;
    config.liveness_blocks = 15;
    sweep(config, 0, 6, 1);
  }
}

// Every restart of these runs leaves the voter beyond the horizon of the others' iterations (two
// iterations of room), most of them for the whole fault phase; each must catch up all the same.
TEST(Simulator, RestartsFarBehindCatchUp) {
  for (uint16_t voters : {4, 7}) {
    SimConfig config;
    config.voters = voters;
    config.faults = kRestart | kLossy;
    config.ahead_iterations = 2;
    config.fault_timeouts = 4;
    config.liveness_blocks = 3;
    sweep(config, 0, 40, 1);
  }
}

// A failing seed is shown by running it again with the trace on: that only works if a seed fixes
// the whole run and the trace changes nothing in it.
TEST(Simulator, SameSeedSameRun) {
  SimConfig config;
  config.voters = 5;
  config.seed = 17;
  const SimResult plain = run_simulation(config);
  config.trace = true;
  const SimResult traced = run_simulation(config);
  const SimResult again = run_simulation(config);
  EXPECT_EQ(plain.setup, traced.setup);
  EXPECT_EQ(plain.blocks_finalized, traced.blocks_finalized);
  EXPECT_EQ(plain.messages_delivered, traced.messages_delivered);
  EXPECT_EQ(plain.simulated_ms, traced.simulated_ms);
  EXPECT_TRUE(plain.trace.empty());
  EXPECT_FALSE(traced.trace.empty());
  EXPECT_EQ(traced.trace, again.trace);
  EXPECT_GT(plain.blocks_finalized, 0u);
}

TEST(Simulator, FaultLists) {
  EXPECT_EQ(parse_faults("all"), kAllFaults);
  EXPECT_EQ(parse_faults("none"), 0u);
  EXPECT_EQ(parse_faults("crash,double-vote"), kCrash | kDoubleVote);
  for (const char* bad : {"", "crash,", ",crash", "crash,,forge", "bogus", "all,crash"}) {
    EXPECT_EQ(parse_faults(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_faults(fault_names(kRestart | kLossy | kForge)), kRestart | kLossy | kForge);
  EXPECT_EQ(parse_faults("flood,claim-ahead"), kFlood | kClaimAhead);
  EXPECT_EQ(fault_names(kAllFaults),
            "crash,restart,equivocate,double-vote,far-future,forge,partition,lossy,flood,claim-ahead");
}

std::vector<Slice> slices() {
  std::vector<Slice> out;
  for (auto [n, slices] : std::vector<std::pair<uint16_t, uint64_t>>{{4, 2}, {5, 3}, {7, 4}, {10, 7}}) {
    for (uint64_t s = 0; s < slices; ++s) out.push_back({n, s, slices});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Committees, Sweep, ::testing::ValuesIn(slices()), [](const auto& info) {
  return "voters" + std::to_string(info.param.voters) + "_slice" + std::to_string(info.param.slice);
});

}  // namespace
}  // namespace pb::sim
