/*
 * Checks a bounded pool of read-only SQLite connections over a file that a separate writer fills.
 * Leases are taken until the bound is reached, given back by destruction, and refused after a
 * borrower is unwound by an exception.
 */
#include "ledgerd/engine/read_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/testing/temp_dir.hpp"

namespace pb {
namespace {

using namespace std::chrono_literals;

// Members are initialised in this order, and each needs the one before: the directory gives the
// path, and the writer creates the database there before a pool reads it.
struct PoolFile {
  testing::TempDir dir;
  std::string path = dir.file("state.sqlite3");
  db::Connection writer = [&] {
    auto c = db::Connection::open(path, db::OpenMode::ReadWrite);
    PB_CHECK(c.has_value(), "open");
    PB_CHECK(c->execute_batch("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1)").has_value(), "fill");
    return std::move(*c);
  }();
};

TEST(ReadPool, LeasesAreBoundedReusedAndGivenBackOutsideTransactions) {
  PoolFile f;
  ReadPool pool(f.path, 2, "bank lock unavailable");
  auto first = pool.lease();
  auto b = pool.lease();
  ASSERT_TRUE(first && b);
  // The optional lets the test end this lease early with reset(), while b stays out.
  std::optional<ReadPool::Lease> a(std::move(*first));
  EXPECT_NE(&a->conn(), &b->conn());
  // A deferred transaction starts reading at its first SELECT; it is left open so that the pool
  // has to end it.
  ASSERT_TRUE(a->conn().execute_batch("BEGIN DEFERRED; SELECT v FROM t").has_value());
  // Both are out: a third borrower waits until one comes back.
  std::atomic<bool> got = false;
  std::thread third([&] {
    auto c = pool.lease();
    got = c.has_value();
    if (c) EXPECT_FALSE(c->conn().in_transaction()) << "a connection comes back without its transaction";
  });
  // The wait gives the third borrower time to get through if the bound of 2 did not hold.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  a.reset();
  third.join();
  EXPECT_TRUE(got.load());
  // The pool reads what the writer committed, and is read-only.
  ASSERT_TRUE(f.writer.execute_batch("UPDATE t SET v=2").has_value());
  EXPECT_EQ(b->conn().query_int64("SELECT v FROM t").value(), 2);
  EXPECT_FALSE(b->conn().execute_batch("UPDATE t SET v=3").has_value());
}

TEST(ReadPool, AFailedBorrowerPoisonsThePoolAndAMissingFileIsAnError) {
  PoolFile f;
  ReadPool pool(f.path, 2, "bank lock unavailable");
  try {
    auto lease = pool.lease();
    ASSERT_TRUE(lease);
    throw std::runtime_error("half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(pool.failed());
  auto after = pool.lease();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "bank lock unavailable");

  // An empty path and an absent file both show up as an error from lease(), not at construction.
  ReadPool memory("", 1, "x");
  auto none = memory.lease();
  ASSERT_FALSE(none);
  EXPECT_FALSE(memory.failed()) << "an opening error leaves the pool usable";
  ReadPool missing(f.dir.file("absent.sqlite3"), 1, "x");
  EXPECT_FALSE(missing.lease());
}

}  // namespace
}  // namespace pb
