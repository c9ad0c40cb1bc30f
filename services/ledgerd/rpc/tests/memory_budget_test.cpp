#include "ledgerd/rpc/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pb {
namespace {

using namespace std::chrono_literals;
using Clock = RpcMemoryBudget::Clock;

TEST(RpcMemoryBudget, AGrantThatDoesNotFitWaitsForBytesGivenBack) {
  RpcMemoryBudget budget(200, 10);
  std::optional<RpcMemoryBudget::Grant> first = budget.take(100, Clock::now() + 1s);
  ASSERT_TRUE(first);
  std::optional<RpcMemoryBudget::Grant> fits = budget.take(60, Clock::now() + 1s);  // fits beside the first
  ASSERT_TRUE(fits);
  std::atomic<bool> granted = false;
  std::thread second([&] {
    auto g = budget.take(100, Clock::now() + 30s);
    granted = g.has_value();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(granted.load());  // 100 + 60 + 100 > 200
  {
    EXPECT_EQ(budget.in_use(), 160u);
    // A small grant never waits, even past the capacity; it is still counted.
    auto small = budget.take(10, Clock::now());
    ASSERT_TRUE(small);
    EXPECT_EQ(budget.in_use(), 170u);
  }
  first->resize(30);  // cut: the rest goes back, and 30 + 60 + 100 fits now
  second.join();
  EXPECT_TRUE(granted.load());
  first.reset();
  fits.reset();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.peak(), 190u);  // 30 + 60 + 100

  // Larger than half the budget: cut to that half, so it fits beside what is kept.
  {
    auto kept = budget.take(50, Clock::now() + 1s);
    auto big = budget.take(900, Clock::now() + 1s);
    ASSERT_TRUE(kept && big);
    EXPECT_EQ(budget.in_use(), 150u);
    // No room before the deadline: no grant.
    auto late = budget.take(60, Clock::now() + 20ms);
    EXPECT_FALSE(late);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(RpcMemoryBudget, GrowingWithoutWaitingAndTheSignToTrim) {
  RpcMemoryBudget budget(8u << 20);
  EXPECT_FALSE(budget.take_large_release());
  {
    auto g = budget.take_now(100);
    g.resize(3u << 20);  // memory that already exists is counted at once
    EXPECT_EQ(budget.in_use(), 3u << 20);
    RpcMemoryBudget::Grant moved = std::move(g);
    EXPECT_EQ(g.bytes(), 0u);
    EXPECT_EQ(budget.in_use(), 3u << 20);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_TRUE(budget.take_large_release());
  EXPECT_FALSE(budget.take_large_release());
}

}  // namespace
}  // namespace pb
