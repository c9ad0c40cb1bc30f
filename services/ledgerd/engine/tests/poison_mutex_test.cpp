/*
 * Checks a mutex that turns unavailable once a holder fails, whether the holder calls
 * mark_failed() or is unwound by an exception; lock() then returns an error with the text given at
 * construction.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "ledgerd/engine/poison_mutex.hpp"

namespace pb {
namespace {

TEST(PoisonMutex, ReleasedNormallyStaysUsable) {
  PoisonMutex m{std::string(kBankLockUnavailable)};
  int counter = 0;
  // The counter is a plain int, so the total of 2000 relies on the lock keeping the two threads
  // apart.
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) {
      auto g = m.lock();
      ASSERT_TRUE(g);
      ++counter;
    }
  });
  for (int i = 0; i < 1000; ++i) {
    auto g = m.lock();
    ASSERT_TRUE(g);
    ++counter;
  }
  t.join();
  EXPECT_EQ(counter, 2000);
  EXPECT_FALSE(m.failed());
}

TEST(PoisonMutex, AFailedHolderMakesItUnavailable) {
  {
    PoisonMutex m{std::string(kBankLockUnavailable)};
    {
      auto g = m.lock();
      ASSERT_TRUE(g);
      g->mark_failed();
    }
    auto again = m.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "bank lock unavailable");
    EXPECT_TRUE(m.failed());
  }
  {
    PoisonMutex m{"read lock unavailable"};
    try {
      auto g = m.lock();
      // No mark_failed() here: destroying the guard during unwinding is enough to poison the
      // mutex.
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(m.lock().error().text(), "read lock unavailable");
  }
}

}  // namespace
}  // namespace pb
