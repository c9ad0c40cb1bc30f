#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgerd/state/core.hpp"

namespace pb {
namespace {

using db::Connection;

Connection fresh() {
  auto c = Connection::open_memory();
  EXPECT_TRUE(c);
  return std::move(*c);
}

Connection with_schema() {
  Connection c = fresh();
  auto s = create_core_schema(c);
  EXPECT_TRUE(s) << s.error().text();
  return c;
}

Key32 id(uint8_t n) {
  Key32 k{};
  k[0] = n;
  k[31] = 0xee;
  return k;
}

TEST(CoreTables, StoreAndLoadAccounts) {
  Connection c = with_schema();
  auto absent = load_account(c, id(1));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // (0, 0) still makes the account present.
  ASSERT_TRUE(store_account(c, id(1), 0, 0));
  auto zero = load_account(c, id(1));
  ASSERT_TRUE(zero && zero->has_value());
  EXPECT_EQ(**zero, (AccountState{0, 0}));

  // Two stores before the next commitment: one dirty row, the last values in the table.
  ASSERT_TRUE(store_account(c, id(2), 5, 1));
  ASSERT_TRUE(store_account(c, id(2), UINT64_MAX, 9));
  EXPECT_EQ(**load_account(c, id(2)), (AccountState{UINT64_MAX, 9}));
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM temp.dirty_accounts").value(), 2);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM temp.dirty_accounts WHERE "
                          "public=X'02000000000000000000000000000000000000000000000000000000000000ee'")
                .value(),
            1);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM accounts WHERE balance='18446744073709551615' AND nonce='9'").value(),
            1);

  // The program columns are left as they are.
  ASSERT_TRUE(c.execute_batch("UPDATE accounts SET owner=X'aa', data=X'bbcc' WHERE balance='0'"));
  ASSERT_TRUE(store_account(c, id(1), 3, 4));
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM accounts WHERE owner=X'aa' AND data=X'bbcc' AND balance='3'").value(),
            1);
}

TEST(CoreTables, DirtySetIsCreatedOnDemandAndPerConnection) {
  Connection c = with_schema();
  // The core schema does not create the TEMP table; store_account does when marking fails.
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM sqlite_temp_master WHERE name='dirty_accounts'").value(), 0);
  ASSERT_TRUE(store_account(c, id(7), 1, 0));
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM temp.dirty_accounts").value(), 1);
  // A rolled-back write leaves no mark behind (the TEMP table takes part in the transaction).
  ASSERT_TRUE(c.execute_batch("BEGIN"));
  ASSERT_TRUE(store_account(c, id(8), 1, 0));
  ASSERT_TRUE(c.execute_batch("ROLLBACK"));
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM temp.dirty_accounts").value(), 1);
  // An upsert failure is returned and nothing is marked.
  ASSERT_TRUE(c.execute_batch("DROP TABLE accounts"));
  auto broken = store_account(c, id(9), 1, 0);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("no such table: accounts"), std::string::npos);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM temp.dirty_accounts").value(), 1);
}

TEST(CoreTables, EmptyDatabaseHasNoHead) {
  Connection c = with_schema();
  auto head = load_head(c);
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->has_value());
  EXPECT_TRUE(check_head_genesis(c, Hash32{}));
  auto supply = load_supply(c);
  ASSERT_FALSE(supply);
  EXPECT_EQ(supply.error().text(), "SELECT supply,burned FROM head WHERE id=1: query returned no rows");
}

TEST(CoreTables, HeadGenesisAndTotals) {
  Connection c = with_schema();
  Hash32 root{};
  root.fill(0x11);
  ASSERT_TRUE(
      c.execute_batch("INSERT INTO head(id,height,root,block,reply,supply,burned,genesis) VALUES(1,0,"
                      "X'1111111111111111111111111111111111111111111111111111111111111111',X'',X'',"
                      "'340282366920938463463374607431768211455','0',"
                      "X'1111111111111111111111111111111111111111111111111111111111111111')"));
  auto head = load_head(c);
  ASSERT_TRUE(head && head->has_value());
  EXPECT_EQ((*head)->height, 0u);
  EXPECT_EQ((*head)->root, Bytes(root.begin(), root.end()));
  EXPECT_TRUE(check_head_genesis(c, root));
  auto totals = load_supply(c);
  ASSERT_TRUE(totals);
  EXPECT_TRUE(totals->supply == ~uint128{0});
  EXPECT_TRUE(totals->burned == 0);

  Hash32 other = root;
  other[31] = 0x12;
  EXPECT_EQ(check_head_genesis(c, other).error().text(), "bank belongs to a different genesis");
  // A stored genesis of another length is refused as well.
  ASSERT_TRUE(c.execute_batch("UPDATE head SET genesis=X'1111'"));
  EXPECT_EQ(check_head_genesis(c, root).error().text(), "bank belongs to a different genesis");

  ASSERT_TRUE(c.execute_batch("UPDATE head SET burned='+1'"));
  EXPECT_EQ(load_supply(c).error().text(), "invalid total");
  // A root stored as TEXT is the library's column-type error.
  ASSERT_TRUE(c.execute_batch("UPDATE head SET root='x'"));
  EXPECT_EQ(load_head(c).error().text(),
            "SELECT height,root FROM head WHERE id=1: invalid column type TEXT at index 1 (root), expected BLOB");
}

TEST(CoreTables, StoredAmountsAreReadCanonically) {
  Connection c = with_schema();
  ASSERT_TRUE(store_account(c, id(1), 7, 0));
  ASSERT_TRUE(c.execute_batch("UPDATE accounts SET balance='007'"));
  EXPECT_EQ(load_account(c, id(1)).error().text(), "invalid base units");
  // TEXT affinity turns a stored number into text, so only a BLOB shows a foreign storage class.
  ASSERT_TRUE(c.execute_batch("UPDATE accounts SET balance=X'37'"));
  EXPECT_EQ(load_account(c, id(1)).error().text(),
            "SELECT balance,nonce FROM accounts WHERE public=?1: invalid column type BLOB at index 0 (balance), "
            "expected TEXT");

  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO bonds(address,public,bond) VALUES(X'0102',X'aabb','1000000000000'),(X'03',X'cc','+5')"));
  const uint8_t addr[] = {1, 2};
  auto bond = load_bond(c, addr);
  ASSERT_TRUE(bond && bond->has_value());
  EXPECT_EQ((*bond)->public_key, (Bytes{0xaa, 0xbb}));
  EXPECT_EQ((*bond)->bond, 1'000'000'000'000u);
  const uint8_t bad[] = {3};
  EXPECT_EQ(load_bond(c, bad).error().text(), "invalid base units");
  const uint8_t none[] = {4};
  EXPECT_FALSE(load_bond(c, none)->has_value());
}

TEST(CoreTables, MigrationAddsOnlyMissingColumnsAndKeepsRows) {
  for (const bool with_owner : {false, true}) {
    Connection c = fresh();
    ASSERT_TRUE(c.execute_batch(with_owner ? "CREATE TABLE accounts(public BLOB PRIMARY KEY, balance TEXT NOT NULL, "
                                             "nonce TEXT NOT NULL, owner BLOB NOT NULL DEFAULT X'') WITHOUT ROWID;"
                                           : "CREATE TABLE accounts(public BLOB PRIMARY KEY, balance TEXT NOT NULL, "
                                             "nonce TEXT NOT NULL) WITHOUT ROWID;"));
    ASSERT_TRUE(c.execute_batch("INSERT INTO accounts(public,balance,nonce) VALUES(X'01','5','1'),(X'02','6','2')"));
    ASSERT_TRUE(create_core_schema(c));
    ASSERT_TRUE(create_core_schema(c));  // a second start changes nothing
    EXPECT_EQ(c.query_int64("SELECT count(*) FROM pragma_table_info('accounts')").value(), 5);
    EXPECT_EQ(
        c.query_int64("SELECT count(*) FROM pragma_table_info('accounts') WHERE name IN ('owner','data')").value(), 2);
    EXPECT_EQ(c.query_int64("SELECT count(*) FROM accounts WHERE owner=X'' AND data=X''").value(), 2);
    EXPECT_EQ(c.query_int64("SELECT count(*) FROM accounts WHERE balance='6' AND nonce='2'").value(), 1);
  }
}

}  // namespace
}  // namespace pb
