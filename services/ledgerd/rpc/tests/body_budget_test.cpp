#include "ledgerd/rpc/body_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pb {
namespace {

using namespace std::chrono_literals;

TEST(BodyBudget, AGrantThatDoesNotFitWaitsForBytesGivenBack) {
  BodyBudget budget(10);
  std::optional<BodyBudget::Grant> first(budget.take(6));
  std::atomic<bool> granted = false;
  std::thread second([&] {
    auto g = budget.take(6);
    granted = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(granted.load());  // 6 + 6 > 10
  {
    auto small = budget.take(4);  // still fits beside the first
    EXPECT_EQ(budget.in_use(), 10u);
  }
  first.reset();
  second.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(budget.in_use(), 0u);

  // Larger than the whole budget: taken when alone, as the whole budget.
  {
    auto big = budget.take(25);
    EXPECT_EQ(budget.in_use(), 10u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace pb
