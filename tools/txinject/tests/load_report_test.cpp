#include <gtest/gtest.h>

#include "load_report.hpp"

namespace pb {
namespace {

TEST(LoadReport, PairsTheKthReleasedWithTheCountThatReachesK) {
  // Released: 4 at 0.0 s, 4 more at 1.0 s, 2 more at 2.0 s. Printed blocks: 3 at 0.1 s, 5 at 1.2 s
  // (cumulative 8), nothing after, so the last two never finalize.
  std::vector<CountAt> released{{0.0, 0}, {0.0, 4}, {1.0, 8}, {2.0, 10}};
  std::vector<CountAt> printed{{0.0, 0}, {0.1, 3}, {1.2, 8}};

  LoadReport all = summarize_load(released, printed, 0.0, 3.0);
  EXPECT_EQ(all.finalized_in_window, 8u);
  EXPECT_DOUBLE_EQ(all.throughput, 8.0 / 3.0);
  // Latencies: k=1..3 100 ms, k=4 1200 ms, k=5..8 200 ms; k=9,10 unfinished.
  EXPECT_EQ(all.measured, 8u);
  EXPECT_EQ(all.unfinished, 2u);
  EXPECT_NEAR(all.median_ms, 200.0, 1e-9);  // rank 4 of [100,100,100,200,200,200,200,1200]
  EXPECT_NEAR(all.p99_ms, 1200.0, 1e-9);

  // A window from 0.5 s leaves out what was released and printed before it.
  LoadReport late = summarize_load(released, printed, 0.5, 3.0);
  EXPECT_EQ(late.finalized_in_window, 5u);
  EXPECT_EQ(late.measured, 4u);  // k = 5..8
  EXPECT_NEAR(late.median_ms, 200.0, 1e-9);
  EXPECT_NEAR(late.p99_ms, 200.0, 1e-9);
}

}  // namespace
}  // namespace pb
