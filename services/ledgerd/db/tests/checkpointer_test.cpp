#include "ledgerd/db/checkpointer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/testing/child.hpp"
#include "platform/testing/temp_dir.hpp"

namespace pb::db {
namespace {

using pb::testing::TempDir;

Connection open_rw(const std::string& path) {
  auto c = Connection::open(path, OpenMode::ReadWrite);
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

// One commit of a row with a blob of `bytes` (a few pages each at 16 KiB).
void commit_row(Connection& c, int64_t n, size_t bytes = 16 << 10) {
  auto st = c.cached("INSERT INTO t(n,v) VALUES(?1,zeroblob(?2))");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_int64(1, n));
  ASSERT_TRUE(st->bind_int64(2, static_cast<int64_t>(bytes)));
  ASSERT_TRUE(st->run());
}

// Waits at most 20 s for the condition, polling.
template <typename F>
bool eventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::uintmax_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(Checkpointer, CopiesTheWalOffTheWritersCommitAndTheWalRestarts) {
  TempDir dir;
  const std::string path = dir.file("state.sqlite3");
  Connection writer = open_rw(path);
  ASSERT_TRUE(writer.execute_batch("CREATE TABLE t(n INTEGER PRIMARY KEY, v BLOB)"));
  std::string failure;
  auto checkpointer = Checkpointer::start(path, writer, CheckpointLimits{.wake_pages = 16, .writer_pages = 1'000'000},
                                          [&](const Error& e) { failure = e.text(); });
  ASSERT_TRUE(checkpointer) << checkpointer.error().text();

  for (int64_t n = 0; n < 40; ++n) commit_row(writer, n);
  ASSERT_TRUE(eventually([&] { return (*checkpointer)->stats().frames_copied > 0; }));
  // Once everything is copied and nobody reads, the next commits start the log from its beginning
  // again, and it never grows to hold all 40 rows.
  for (int64_t n = 40; n < 200; ++n) {
    commit_row(writer, n);
    if (n % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const CheckpointStats s = (*checkpointer)->stats();
  EXPECT_EQ(s.writer_passes, 0u);
  EXPECT_LT(s.last_wal_pages, 200 * 5);
  EXPECT_TRUE(failure.empty()) << failure;

  // Everything committed is there for a new reader, and the file is whole.
  auto reader = Connection::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->query_int64("SELECT count(*) FROM t"), 200);
  auto check = reader->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(*check->column_text(0), "ok");
}

TEST(Checkpointer, AReaderHoldingTheWalMakesTheWriterCheckpointPastItsBound) {
  TempDir dir;
  const std::string path = dir.file("state.sqlite3");
  Connection writer = open_rw(path);
  ASSERT_TRUE(writer.execute_batch("CREATE TABLE t(n INTEGER PRIMARY KEY, v BLOB)"));
  commit_row(writer, 0);
  const CheckpointLimits limits{.wake_pages = 8, .writer_pages = 64, .journal_size_limit = 256 << 10};
  auto checkpointer = Checkpointer::start(path, writer, limits, nullptr);
  ASSERT_TRUE(checkpointer);

  auto reader = Connection::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->execute_batch("BEGIN"));
  EXPECT_EQ(*reader->query_int64("SELECT count(*) FROM t"), 1);  // holds this snapshot
  // The writer goes on committing while the reader holds the log: past the bound it runs the
  // checkpoints itself, which cannot copy what the reader still needs, and nothing blocks.
  for (int64_t n = 1; n < 60; ++n) commit_row(writer, n);
  CheckpointStats s = (*checkpointer)->stats();
  EXPECT_GT(s.last_wal_pages, limits.writer_pages);
  EXPECT_GT(s.writer_passes, 0u);
  EXPECT_EQ(*reader->query_int64("SELECT count(*) FROM t"), 1);
  ASSERT_TRUE(reader->execute_batch("COMMIT"));

  // Let go, the log is copied, restarts, and its file is cut back to the limit.
  ASSERT_TRUE(eventually([&] {
    commit_row(writer, 1'000 + static_cast<int64_t>((*checkpointer)->stats().passes), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return (*checkpointer)->stats().last_wal_pages < limits.wake_pages &&
           file_size_or_zero(path + "-wal") <= static_cast<std::uintmax_t>(limits.journal_size_limit);
  }));
}

TEST(Checkpointer, AKillDuringCheckpointsLosesNoCommit) {
  TempDir dir;
  const std::string path = dir.file("state.sqlite3");
  {
    Connection writer = open_rw(path);
    ASSERT_TRUE(writer.execute_batch("CREATE TABLE t(n INTEGER PRIMARY KEY, v BLOB)"));
  }
  // The child commits row after row with the checkpointer busy behind it, printing each number once
  // its commit has returned, until it kills itself without warning.
  const pb::testing::ChildResult r = pb::testing::run_in_child(
      [&] {
        Connection writer = open_rw(path);
        auto checkpointer =
            Checkpointer::start(path, writer, CheckpointLimits{.wake_pages = 4, .writer_pages = 64}, nullptr);
        if (!checkpointer) std::_Exit(3);
        std::thread killer([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(600));
          ::kill(::getpid(), SIGKILL);
        });
        for (int64_t n = 0;; ++n) {
          commit_row(writer, n, 8 << 10);
          std::printf("%lld\n", static_cast<long long>(n));
          std::fflush(stdout);
        }
      },
      10);
  ASSERT_EQ(r.signal, SIGKILL);
  const size_t last_line = r.out.rfind('\n', r.out.size() - 2);
  const long long last = std::stoll(r.out.substr(last_line == std::string::npos ? 0 : last_line + 1));
  ASSERT_GT(last, 10);

  Connection again = open_rw(path);
  EXPECT_GE(*again.query_int64("SELECT count(*) FROM t"), last + 1);
  EXPECT_EQ(*again.query_int64("SELECT min(n) FROM t"), 0);
  auto check = again.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(*check->column_text(0), "ok");
}

}  // namespace
}  // namespace pb::db
