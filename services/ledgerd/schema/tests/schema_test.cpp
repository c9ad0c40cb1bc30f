#include "ledgerd/schema/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgerd/engine/agreement_blocks.hpp"
#include "ledgerd/engine/rotation.hpp"
#include "platform/testing/temp_dir.hpp"

namespace pb {
namespace {

using db::Connection;

Connection open_file(const testing::TempDir& dir) {
  auto c = Connection::open(dir.file("state.sqlite3"), db::OpenMode::ReadWrite);
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

std::vector<std::string> names(Connection& c, std::string_view sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  while (st->step().value()) out.emplace_back(st->column_text(0).value());
  return out;
}

// Everything a schema step could change: every object's SQL and the clock row.
std::vector<std::string> shape(Connection& c) {
  auto out = names(c, "SELECT type || ' ' || name || ' ' || coalesce(sql,'') FROM sqlite_schema ORDER BY name");
  for (auto& t : names(c, "SELECT name FROM sqlite_temp_schema ORDER BY name")) out.push_back("temp " + t);
  for (auto& r : names(c, "SELECT id || ',' || seconds FROM storage_clock ORDER BY id")) out.push_back("clock " + r);
  return out;
}

const std::vector<std::string> kTables = {"head",
                                          "accounts",
                                          "bonds",
                                          "storage_clock",
                                          "storage_leases",
                                          "lanes",
                                          "account_keys",
                                          "primary_removed",
                                          "handles",
                                          "recovery",
                                          "recovery_pending",
                                          "spending",
                                          "tokens",
                                          "token_balances",
                                          "token_approvals",
                                          "storage2_providers",
                                          "storage2_deals",
                                          "storage2_proven",
                                          "storage2_rounds",
                                          "storage2_state",
                                          "bandwidth_relays",
                                          "bandwidth_channels",
                                          "escrows",
                                          "stake_approvers",
                                          "stake_candidates",
                                          "recent_blocks",
                                          "solana_signatures",
                                          "chain_params",
                                          "voter_payouts",
                                          "account_changes",
                                          "commitments",
                                          "result_leaves",
                                          "checkpoints"};

TEST(LedgerSchema, FreshDatabaseHasEveryTableInCreationOrderAndRerunChangesNothing) {
  testing::TempDir dir;
  Connection c = open_file(dir);
  auto s = create_ledger_schema(c);
  ASSERT_TRUE(s) << s.error().text();

  // sqlite_schema lists objects in creation order, which is the order the steps must keep.
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY rowid"), kTables);
  EXPECT_EQ(kTables.size(), 33u);
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_temp_schema WHERE type='table'"),
            std::vector<std::string>{"dirty_accounts"});
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL ORDER BY rowid"),
            (std::vector<std::string>{"storage_due", "storage_observe", "storage2_deals_provider", "storage2_deals_end",
                                      "storage2_deals_pending", "recent_blocks_hash"}));
  EXPECT_EQ(names(c, "SELECT id || ',' || seconds FROM storage_clock"), std::vector<std::string>{"1,0"});
  EXPECT_EQ(names(c, "SELECT name FROM pragma_table_info('accounts')"),
            (std::vector<std::string>{"public", "balance", "nonce", "owner", "data"}));
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM head").value(), 0);
  EXPECT_EQ(names(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(c.query_int64("PRAGMA synchronous").value(), 2);  // FULL

  const auto before = shape(c);
  ASSERT_TRUE(create_ledger_schema(c));
  EXPECT_EQ(shape(c), before);

  // A later start on a new connection finds the same shape (and makes its own TEMP table).
  Connection again = open_file(dir);
  ASSERT_TRUE(create_ledger_schema(again));
  EXPECT_EQ(shape(again), before);

  // The block engine's tables made on first use complete the 36, and a start leaves them be.
  ASSERT_TRUE(again.execute_batch(kCreateAgreementTables));
  ASSERT_TRUE(again.execute_batch(kCreateRotationCommittees));
  ASSERT_TRUE(create_ledger_schema(again));
  EXPECT_EQ(again.query_int64("SELECT count(*) FROM sqlite_schema WHERE type='table'").value(), 36);
  EXPECT_EQ(again.query_int64("SELECT count(*) FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL").value(), 6);
}

TEST(LedgerSchema, OlderAccountsTableIsMigratedAndTheClockKeepsItsValue) {
  for (const bool with_owner : {false, true}) {
    auto c = Connection::open_memory().value();
    ASSERT_TRUE(c.execute_batch(with_owner ? "CREATE TABLE accounts(public BLOB PRIMARY KEY, balance TEXT NOT NULL, "
                                             "nonce TEXT NOT NULL, owner BLOB NOT NULL DEFAULT X'') WITHOUT ROWID;"
                                           : "CREATE TABLE accounts(public BLOB PRIMARY KEY, balance TEXT NOT NULL, "
                                             "nonce TEXT NOT NULL) WITHOUT ROWID;"));
    ASSERT_TRUE(
        c.execute_batch("INSERT INTO accounts(public,balance,nonce) VALUES(X'01','5','1'),(X'02','6','2');"
                        "CREATE TABLE storage_clock(id INTEGER PRIMARY KEY, seconds INTEGER NOT NULL);"
                        "INSERT INTO storage_clock VALUES(1,1700000000);"));
    ASSERT_TRUE(create_ledger_schema(c));
    ASSERT_TRUE(create_ledger_schema(c));
    EXPECT_EQ(names(c, "SELECT name FROM pragma_table_info('accounts')"),
              (std::vector<std::string>{"public", "balance", "nonce", "owner", "data"}));
    EXPECT_EQ(c.query_int64("SELECT count(*) FROM accounts WHERE owner=X'' AND data=X''").value(), 2);
    EXPECT_EQ(c.query_int64("SELECT count(*) FROM accounts WHERE public=X'02' AND balance='6' AND nonce='2'").value(),
              1);
    EXPECT_EQ(names(c, "SELECT id || ',' || seconds FROM storage_clock"), std::vector<std::string>{"1,1700000000"});
  }
}

TEST(LedgerSchema, InterruptedEarlierStartEndsInTheSameShape) {
  testing::TempDir full_dir, part_dir;
  Connection full = open_file(full_dir);
  ASSERT_TRUE(create_ledger_schema(full));
  Connection part = open_file(part_dir);
  // Only the first batches ran before the process was stopped.
  ASSERT_TRUE(part.execute_batch(
      "CREATE TABLE IF NOT EXISTS head(id INTEGER PRIMARY KEY CHECK(id=1), height INTEGER NOT NULL, root BLOB NOT "
      "NULL, "
      "block BLOB NOT NULL, reply BLOB NOT NULL, supply TEXT NOT NULL, burned TEXT NOT NULL, genesis BLOB NOT NULL);"
      "CREATE TABLE IF NOT EXISTS tokens(token BLOB PRIMARY KEY, issuer BLOB NOT NULL, decimals INTEGER NOT NULL, "
      "max_supply TEXT NOT NULL, supply TEXT NOT NULL, minted TEXT NOT NULL, symbol BLOB NOT NULL, name BLOB NOT NULL) "
      "WITHOUT ROWID;"));
  ASSERT_TRUE(create_ledger_schema(part));
  auto sqls = [](Connection& c) {
    return names(c, "SELECT type || ' ' || name || ' ' || coalesce(sql,'') FROM sqlite_schema ORDER BY name");
  };
  EXPECT_EQ(sqls(part), sqls(full));
}

TEST(LedgerSchema, AFailingStatementStopsTheSteps) {
  auto c = Connection::open_memory().value();
  // A view under a table's name makes the index step on it fail; nothing after it runs.
  ASSERT_TRUE(c.execute_batch("CREATE VIEW storage2_deals AS SELECT 1 AS provider"));
  auto s = create_ledger_schema(c);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("views may not be indexed"), std::string::npos) << s.error().text();
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM sqlite_schema WHERE name='tokens'").value(), 1);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM sqlite_schema WHERE name='escrows'").value(), 0);
}

}  // namespace
}  // namespace pb
