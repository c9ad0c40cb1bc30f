// The bounded sweep: a few hundred seeds per committee size with every fault kind, split into
// slices so CTest runs them in parallel. A failing seed prints its setup, its violations and the
// tail of its trace (`agreement-sim --voters N --seeds S..S --trace` prints all of it).
#include <gtest/gtest.h>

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

TEST_P(Sweep, NoViolations) {
  const auto [voters, slice, slices] = GetParam();
  uint64_t blocks = 0;
  for (uint64_t seed = slice; seed < kSeedsPerSize; seed += slices) {
    SimConfig config;
    config.voters = voters;
    config.seed = seed;
    config.fault_timeouts = 3;
    config.liveness_blocks = 3;
    SimResult r = run_simulation(config);
    blocks += r.blocks_finalized;
    if (!r.violations.empty()) {
      config.trace = true;
      FAIL() << describe_failure(run_simulation(config));
    }
  }
  EXPECT_GT(blocks, 0u);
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
