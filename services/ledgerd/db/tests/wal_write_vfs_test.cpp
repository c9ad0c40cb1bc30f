#include "ledgerd/db/wal_write_vfs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ledgerd/db/sqlite.hpp"
#include "platform/testing/child.hpp"
#include "platform/testing/temp_dir.hpp"

namespace pb::db {
namespace {

using pb::testing::TempDir;

Connection open(const std::string& path, OpenMode mode = OpenMode::ReadWrite) {
  auto c = Connection::open(path, mode);
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

// A ledger-like file: rows keyed by a random hash, so that each row's index entry lands anywhere.
Connection create_table(const std::string& path, std::string_view pragmas = "") {
  Connection c = open(path);
  EXPECT_TRUE(c.execute_batch(std::string(pragmas) + "CREATE TABLE t(k BLOB PRIMARY KEY, n INTEGER, v BLOB)"));
  return c;
}

// One transaction of `rows` rows of 1 KiB each, keyed at random so that the pages it changes lie
// all over the file, as a block's transaction hashes do.
Status insert_rows(Connection& c, int64_t first, int64_t rows) {
  PB_TRY_VOID(c.execute_batch("BEGIN"));
  for (int64_t n = first; n < first + rows; ++n) {
    auto st = PB_TRY(c.cached("INSERT INTO t(k, n, v) VALUES(randomblob(32), ?1, randomblob(1024))"));
    PB_TRY_VOID(st.bind_int64(1, n));
    PB_TRY_VOID(st.run());
  }
  return c.execute_batch("COMMIT");
}

Result<int64_t> count_and_sum(Connection& c, int64_t* sum) {
  auto st = PB_TRY(c.cached("SELECT count(*), coalesce(sum(n), 0) FROM t"));
  PB_TRY(st.step());
  *sum = PB_TRY(st.column_int64(1));
  return st.column_int64(0);
}

std::string integrity(Connection& c) {
  auto st = c.cached("PRAGMA integrity_check");
  if (!st || !st->step()) return "no answer";
  auto text = st->column_text(0);
  return text ? std::string(*text) : "no answer";
}

// Commits far larger than the gathering buffer, with an index that takes a page per row: another
// connection sees each commit whole the moment it returns, and the file stays sound.
TEST(WalWriteVfs, AnotherConnectionSeesEveryCommitWhole) {
  TempDir dir;
  const std::string path = dir.file("state.sqlite3");
  Connection writer = create_table(path);
  Connection reader = open(path, OpenMode::ReadOnly);
  int64_t rows = 0, expected_sum = 0;
  for (int64_t round = 0; round < 12; ++round) {
    const int64_t n = round % 3 == 0 ? 4000 : 300;  // 4000 rows: some 5 MiB of frames
    auto inserted = insert_rows(writer, rows, n);
    ASSERT_TRUE(inserted) << inserted.error().text();
    for (int64_t i = rows; i < rows + n; ++i) expected_sum += i;
    rows += n;
    int64_t sum = 0;
    auto seen = count_and_sum(reader, &sum);
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(*seen, rows);
    EXPECT_EQ(sum, expected_sum);
  }
  EXPECT_EQ(integrity(reader), "ok");
}

// A transaction too large for the page cache writes frames before its end and reads them back; one
// that then rolls back leaves nothing behind, and the next commit over the same place in the log
// is what the reader sees.
TEST(WalWriteVfs, SpilledFramesThatRollBackLeaveNoTrace) {
  TempDir dir;
  const std::string path = dir.file("state.sqlite3");
  Connection writer = create_table(path, "PRAGMA cache_size=20; ");
  ASSERT_TRUE(insert_rows(writer, 0, 100));
  ASSERT_TRUE(writer.execute_batch("BEGIN"));
  ASSERT_TRUE(writer.execute_batch("INSERT INTO t(k, n, v) SELECT randomblob(32), 1000000, randomblob(1024) FROM t"));
  ASSERT_TRUE(writer.execute_batch("INSERT INTO t(k, n, v) SELECT randomblob(32), 1000000, randomblob(1024) FROM t"));
  ASSERT_TRUE(writer.execute_batch("SAVEPOINT s; DELETE FROM t WHERE n < 50; ROLLBACK TO s; RELEASE s"));
  int64_t sum = 0;
  auto inside = count_and_sum(writer, &sum);
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, 400);
  ASSERT_TRUE(writer.execute_batch("ROLLBACK"));
  ASSERT_TRUE(insert_rows(writer, 100, 50));

  Connection reader = open(path, OpenMode::ReadOnly);
  auto seen = count_and_sum(reader, &sum);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, 150);
  EXPECT_EQ(sum, 149 * 150 / 2);
  EXPECT_EQ(integrity(reader), "ok");
}

// A writer killed without closing anything: every commit that returned is there after a restart
// and none that did not; the log is recovered from the file alone.
TEST(WalWriteVfs, AKilledWriterLosesNoCommitThatReturned) {
  TempDir dir;
  const std::string path = dir.file("state.sqlite3");
  create_table(path);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto writer = Connection::open(path, OpenMode::ReadWrite);
    if (!writer || !writer->execute_batch("PRAGMA synchronous=NORMAL")) _exit(3);
    for (int64_t round = 0;; ++round) {
      if (!insert_rows(*writer, round * 500, 500)) _exit(4);
      const char done = 1;
      if (::write(pipe_fds[1], &done, 1) != 1) _exit(5);
    }
  }
  ::close(pipe_fds[1]);
  int64_t committed = 0;
  char done;
  while (committed < 9 && ::read(pipe_fds[0], &done, 1) == 1) ++committed;
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  while (::read(pipe_fds[0], &done, 1) == 1) ++committed;  // commits that returned before the kill
  ::close(pipe_fds[0]);

  Connection reader = open(path, OpenMode::ReadOnly);
  int64_t sum = 0;
  auto seen = count_and_sum(reader, &sum);
  ASSERT_TRUE(seen) << seen.error().text();
  // The commit under way at the kill may have landed whole; none lands in part.
  EXPECT_TRUE(*seen == committed * 500 || *seen == (committed + 1) * 500) << *seen << " rows, " << committed;
  EXPECT_EQ(*seen % 500, 0);
  EXPECT_EQ(integrity(reader), "ok");
}

// A log that cannot grow: the commit fails (or the process ends saying so) and the file holds every
// earlier commit and nothing of the failed one.
TEST(WalWriteVfs, AFullDiskFailsTheCommitAndKeepsTheFileSound) {
  TempDir dir;
  const std::string path = dir.file("state.sqlite3");
  {
    Connection setup = create_table(path);
    ASSERT_TRUE(insert_rows(setup, 0, 100));
  }
  const auto child = pb::testing::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    auto writer = Connection::open(path, OpenMode::ReadWrite);
    if (!writer) _exit(3);
    // Files may grow to 3 MiB: the first commits fit, a later one cannot.
    const rlimit limit{3 << 20, 3 << 20};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
    for (int64_t round = 1;; ++round) {
      if (auto done = insert_rows(*writer, round * 100, 400); !done) {
        (void)writer->execute_batch("ROLLBACK");
        std::fprintf(stderr, "%s\n", done.error().text().c_str());
        std::fflush(stderr);
        _exit(0);
      }
    }
  });
  // Either SQLite was told (status 0) or the frames failed where it could not be told and the
  // process ended saying so (status 2).
  EXPECT_TRUE(child.exit_status == 0 || child.exit_status == 2) << child.exit_status;
  EXPECT_TRUE(child.err.find("full") != std::string::npos || child.err.find("disk I/O error") != std::string::npos)
      << child.err;

  Connection reader = open(path, OpenMode::ReadOnly);
  int64_t sum = 0;
  auto seen = count_and_sum(reader, &sum);
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ((*seen - 100) % 400, 0) << *seen;
  EXPECT_EQ(integrity(reader), "ok");
}

}  // namespace
}  // namespace pb::db
