#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ledgerd/db/sqlite.hpp"

namespace pb::db {
namespace {

Connection memory() {
  auto c = Connection::open_memory();
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("pb_db_test_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Sqlite, BindsByNumberAndReadsTypedColumns) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a BLOB, b INTEGER, c TEXT); CREATE TABLE u(x);"));
  {
    auto ins = c.cached("INSERT INTO t(a,b,c) VALUES(?1,?2,?3)");
    ASSERT_TRUE(ins);
    const uint8_t raw[] = {0, 1, 2};
    ASSERT_TRUE(ins->bind_blob(1, raw));
    ASSERT_TRUE(ins->bind_int64(2, INT64_MIN));
    ASSERT_TRUE(ins->bind_text(3, "x y"));
    ASSERT_TRUE(ins->run());
  }
  {
    // An empty blob stays a BLOB (not NULL) and an empty text stays TEXT.
    auto ins = c.cached("INSERT INTO t(a,b,c) VALUES(?1,?2,?3)");
    ASSERT_TRUE(ins->bind_blob(1, ByteView()));
    ASSERT_TRUE(ins->bind_int64(2, 7));
    ASSERT_TRUE(ins->bind_text(3, ""));
    ASSERT_TRUE(ins->run());
  }
  auto sel = c.prepare("SELECT a,b,c FROM t ORDER BY b");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(to_bytes(*sel->column_blob(0)), (Bytes{0, 1, 2}));
  EXPECT_EQ(*sel->column_int64(1), INT64_MIN);
  EXPECT_EQ(*sel->column_text(2), "x y");
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->column_type(0), SQLITE_BLOB);
  EXPECT_TRUE(sel->column_blob(0)->empty());
  EXPECT_EQ(sel->column_type(2), SQLITE_TEXT);
  // A column of another storage class is an error naming the column.
  auto wrong = sel->column_blob(2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "SELECT a,b,c FROM t ORDER BY b: invalid column type TEXT at index 2 (c), expected BLOB");
  EXPECT_FALSE(sel->column_int64(0));
  EXPECT_FALSE(sel->column_text(1));
  EXPECT_FALSE(*sel->step());
}

TEST(Sqlite, ErrorsCarryTheStatement) {
  Connection c = memory();
  auto bad = c.prepare("SELECT x FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "SELECT x FROM missing: no such table: missing");
  ASSERT_TRUE(c.execute_batch("CREATE TABLE k(id INTEGER PRIMARY KEY)"));
  auto ins = c.cached("INSERT INTO k(id) VALUES(?1)");
  ASSERT_TRUE(ins->bind_int64(1, 1));
  ASSERT_TRUE(ins->run());
  ins->reset();
  ASSERT_TRUE(ins->bind_int64(1, 1));
  auto dup = ins->run();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "INSERT INTO k(id) VALUES(?1): UNIQUE constraint failed: k.id");
  // A batch stops at the first failing statement; the earlier ones took effect.
  auto batch = c.execute_batch("CREATE TABLE a(x); CREATE TABLE a(x); CREATE TABLE b(x);");
  ASSERT_FALSE(batch);
  EXPECT_NE(batch.error().text().find("table a already exists"), std::string::npos);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM sqlite_master WHERE name IN ('a','b')").value(), 1);
}

TEST(Sqlite, CacheReusesStatementsAndSurvivesNestingAndEviction) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE n(v INTEGER); INSERT INTO n VALUES(1),(2),(3);"));
  const char* kSelect = "SELECT v FROM n ORDER BY v";
  // The same cached statement used while it is already stepping further up the stack: the inner
  // use gets its own copy and the outer iteration is not disturbed.
  auto outer = c.cached(kSelect);
  ASSERT_TRUE(outer);
  int64_t total = 0;
  while (*outer->step()) {
    auto inner = c.cached(kSelect);
    ASSERT_TRUE(inner);
    while (*inner->step()) total += *inner->column_int64(0) * *outer->column_int64(0);
  }
  EXPECT_EQ(total, 36);
  // Filling the cache past its size while a statement is borrowed drops the borrowed entry from
  // the cache, but the borrower can go on using it.
  auto held = c.cached("SELECT v FROM n WHERE v=?1");
  ASSERT_TRUE(held->bind_int64(1, 2));
  for (int i = 0; i < 40; ++i) {
    const std::string sql = "SELECT " + std::to_string(i);
    auto s = c.cached(sql);
    ASSERT_TRUE(s);
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(*s->column_int64(0), i);
  }
  ASSERT_TRUE(*held->step());
  EXPECT_EQ(*held->column_int64(0), 2);
  // A statement returned to the cache comes back reset with its bindings cleared.
  {
    auto s = c.cached("SELECT ?1 IS NULL");
    ASSERT_TRUE(s->bind_int64(1, 5));
    ASSERT_TRUE(*s->step());
  }
  auto again = c.cached("SELECT ?1 IS NULL");
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(*again->column_int64(0), 1);
}

TEST(Sqlite, TransactionsAndSavepoints) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(v INTEGER)"));
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES(1)"));
    // Dropped without commit: rolled back.
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = Transaction::begin(c, Transaction::Kind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES(1)"));
    {
      auto sp = Savepoint::begin(c, "v1_actions");
      ASSERT_TRUE(sp);
      ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES(2)"));
      ASSERT_TRUE(sp->rollback());
    }
    {
      auto sp = Savepoint::begin(c, "v1_actions");
      ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES(3)"));
      // Dropped without release: undone.
    }
    {
      auto sp = Savepoint::begin(c, "kept");
      ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES(4)"));
      ASSERT_TRUE(sp->release());
    }
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(c.query_int64("SELECT sum(v) FROM t").value(), 5);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM t").value(), 2);
}

TEST(Sqlite, FileConnectionsWriteAheadLogAndReadOnly) {
  TempDir dir;
  const std::string path = (dir.path / "state.sqlite3").string();
  // Read-only never creates the file.
  EXPECT_FALSE(Connection::open(path, OpenMode::ReadOnly));
  EXPECT_FALSE(std::filesystem::exists(path));

  auto w = Connection::open(path, OpenMode::ReadWrite);
  ASSERT_TRUE(w) << w.error().text();
  {
    auto mode = w->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(*mode->column_text(0), "wal");
    auto sync = w->prepare("PRAGMA synchronous");
    ASSERT_TRUE(*sync->step());
    EXPECT_EQ(*sync->column_int64(0), 2);  // FULL
  }
  ASSERT_TRUE(w->execute_batch("CREATE TABLE t(v); INSERT INTO t VALUES(1);"));

  auto r = Connection::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->query_int64("SELECT count(*) FROM t").value(), 1);
  auto write = r->execute_batch("INSERT INTO t VALUES(2)");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().text().find("readonly"), std::string::npos);
  // The reader sees only committed data.
  auto tx = Transaction::begin(*w);
  ASSERT_TRUE(w->execute_batch("INSERT INTO t VALUES(3)"));
  EXPECT_EQ(r->query_int64("SELECT count(*) FROM t").value(), 1);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(r->query_int64("SELECT count(*) FROM t").value(), 2);
}

}  // namespace
}  // namespace pb::db
