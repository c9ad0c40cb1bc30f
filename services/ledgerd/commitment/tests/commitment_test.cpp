/*
 * Runs whole blocks through commit_state on an in-memory database and checks the roots, the rows
 * left behind and the choice between updating the cached account tree and rebuilding it. Tests
 * write accounts with store_account, which marks them dirty, then commit a height and compare the
 * account root with an independently built or earlier one. The cached tree is shared by the
 * process while the database belongs to a single test, so SetUp drops the cache first. Direct SQL
 * stands in for changes that the dirty set does not see.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ledgerd/commitment/account_tree.hpp"
#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/commitment/result_tree.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {
namespace {

// The number goes big-endian into the last 8 bytes: id(1) is 0x33, thirty zero bytes, then 0x01.
// Different numbers therefore give different ids.
Key32 id(uint64_t n) {
  Key32 k{};
  k[0] = 0x33;
  const auto b = be64_bytes(n);
  std::copy(b.begin(), b.end(), k.begin() + 24);
  return k;
}

// GoogleTest constructs a new fixture for each test, so the tables and the temp dirty set, which
// live in conn_, start empty.
class Commitment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts like a fresh process.
    drop_account_tree_cache();
    ASSERT_TRUE(create_core_schema(conn_));
    // No row is inserted, so the commitment switch starts off and a test has to enable it.
    ASSERT_TRUE(
        conn_.execute_batch("CREATE TABLE IF NOT EXISTS chain_params(name TEXT PRIMARY KEY, value TEXT NOT NULL) "
                            "WITHOUT ROWID"));
    ASSERT_TRUE(create_commitment_schema(conn_));
  }

  // The root a fresh rebuild from the table gives.
  Hash32 rebuilt_root() {
    // Goes around the process cache, so the result does not depend on what commit_state holds. It
    // needs well-formed rows: 32 bytes are copied from the id unchecked, and std::stoull throws on
    // text that is not a number.
    std::vector<AccountLeaf> all;
    auto st = conn_.prepare("SELECT public,balance,nonce FROM accounts");
    while (*st->step()) {
      AccountLeaf l;
      std::copy_n(st->column_blob(0)->data(), 32, l.id.begin());
      l.balance = std::stoull(std::string(*st->column_text(1)));
      l.nonce = std::stoull(std::string(*st->column_text(2)));
      all.push_back(l);
    }
    return AccountTree::build(all).account_tree_root();
  }

  // The views point into the strings of `txs`, which outlive the call. The length of `codes` is
  // not tied to that of `txs`, so tests can pass mismatched lists.
  Result<std::optional<StateRoots>> commit(uint64_t height, const std::vector<std::string>& txs,
                                           std::vector<uint32_t> codes) {
    std::vector<ByteView> views;
    for (const std::string& t : txs) views.push_back(as_bytes(t));
    return commit_state(conn_, height, views, codes);
  }

  db::Connection conn_ = std::move(*db::Connection::open_memory());
};

TEST_F(Commitment, OffWritesNothingButEmptiesTheDirtySet) {
  EXPECT_FALSE(state_commitment_enabled(conn_));
  ASSERT_TRUE(store_account(conn_, id(1), 5, 0));
  // The lists are not compared while the step is off.
  auto r = commit(1, {"a", "b"}, {0});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM temp.dirty_accounts"), 0);
  EXPECT_EQ(conn_.query_int64("SELECT (SELECT count(*) FROM commitments)+(SELECT count(*) FROM result_leaves)+"
                              "(SELECT count(*) FROM account_changes)"),
            0);
  // Only the exact text "1" switches it on.
  ASSERT_TRUE(conn_.execute_batch("INSERT INTO chain_params VALUES('state_commitment','true')"));
  EXPECT_FALSE(state_commitment_enabled(conn_));
  ASSERT_TRUE(enable_state_commitment(conn_));
  EXPECT_TRUE(state_commitment_enabled(conn_));
  // Without the table the switch reads as off.
  auto bare = std::move(*db::Connection::open_memory());
  EXPECT_FALSE(state_commitment_enabled(bare));
}

// A switch that cannot be read is not "off": the block fails instead of silently leaving this
// voter's application hash without its commitment.
TEST_F(Commitment, UnreadableSwitchFailsTheBlock) {
  ASSERT_TRUE(enable_state_commitment(conn_));
  ASSERT_TRUE(store_account(conn_, id(1), 5, 0));
  ASSERT_TRUE(conn_.execute_batch("DROP TABLE chain_params"));
  // This query folds a failed read into false, while commit_state passes the error up. The same
  // missing table therefore shows both outcomes.
  EXPECT_FALSE(state_commitment_enabled(conn_));
  auto r = commit(1, {"a"}, {0});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("reading the state commitment switch"), std::string::npos) << r.error().text();
  // The switch is read before the dirty set is touched, so the mark survives the failure and a
  // later attempt still sees the account.
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM temp.dirty_accounts"), 1);
}

TEST_F(Commitment, BlocksRebuildThenUpdateAndMatchAFreshRebuild) {
  ASSERT_TRUE(enable_state_commitment(conn_));
  // Balances run from 100 to 149 without repeats, so no account is (0, 0) and a later UPDATE can
  // pick one account by its balance.
  for (uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(store_account(conn_, id(i), 100 + i, i % 3));

  // An empty block: no leaves, a zero result root, the root of the accounts as they stand.
  auto first = commit(1, {}, {});
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error().text());
  EXPECT_EQ((*first)->result_root, Hash32{});
  // With no commitment stored and no cached tree, this block takes the rebuild branch.
  EXPECT_EQ((*first)->account_root, rebuilt_root());
  EXPECT_EQ(conn_.query_int64("SELECT results FROM commitments WHERE height=1"), 0);
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM result_leaves"), 0);
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM account_changes WHERE height=1"), 50);
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM temp.dirty_accounts"), 0);

  // The second block goes through the cached tree. An account written twice is recorded once.
  ASSERT_TRUE(store_account(conn_, id(3), 7, 1));
  ASSERT_TRUE(store_account(conn_, id(3), 8, 2));
  ASSERT_TRUE(store_account(conn_, id(1000), 1, 0));
  auto second = commit(2, {"tx-a", "tx-b"}, {0, 1});
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->account_root, rebuilt_root());
  EXPECT_NE((*second)->account_root, (*first)->account_root);
  const std::vector<Hash32> leaves = {result_leaf(as_bytes("tx-a"), 0, 0), result_leaf(as_bytes("tx-b"), 1, 1)};
  EXPECT_EQ((*second)->result_root, result_root(leaves));
  // The two rows are id(3) and id(1000): the dirty set is keyed by id, so the second write to
  // id(3) adds nothing.
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM account_changes WHERE height=2"), 2);
  EXPECT_EQ(conn_.query_int64("SELECT results FROM commitments WHERE height=2"), 2);
  auto proof = result_proof(conn_, 2, 1);
  ASSERT_TRUE(proof && proof->has_value());
  EXPECT_EQ((*proof)->result_root, (*second)->result_root);

  // A write that bypasses store_account is not seen by the incremental path...
  ASSERT_TRUE(conn_.execute_batch("UPDATE accounts SET balance='999' WHERE balance='101'"));
  auto third = commit(3, {}, {});
  ASSERT_TRUE(third && third->has_value());
  EXPECT_EQ((*third)->account_root, (*second)->account_root);
  // ...but a restart rebuilds from the table, which has it.
  drop_account_tree_cache();
  auto fourth = commit(4, {}, {});
  ASSERT_TRUE(fourth && fourth->has_value());
  EXPECT_EQ((*fourth)->account_root, rebuilt_root());
  EXPECT_NE((*fourth)->account_root, (*third)->account_root);
}

TEST_F(Commitment, RestartBetweenBlocksGivesTheSameRoots) {
  ASSERT_TRUE(enable_state_commitment(conn_));
  std::vector<StateRoots> roots[2];
  for (int restart = 0; restart < 2; ++restart) {
    // Both passes share one connection. The schema calls can be repeated, and the deletes below
    // give each pass the same empty start.
    SetUp();
    ASSERT_TRUE(
        conn_.execute_batch("DELETE FROM accounts; DELETE FROM commitments; DELETE FROM account_changes; "
                            "DELETE FROM result_leaves; DELETE FROM temp.dirty_accounts"));
    for (uint64_t h = 1; h <= 4; ++h) {
      // Ids overlap between heights, so blocks mix new accounts with rewritten ones: height 1
      // writes 7 to 26 and height 2 writes 14 to 33, taking id(14) from balance 8 to 2.
      for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(store_account(conn_, id(h * 7 + i), h + i, 0));
      // Dropping the cache after the writes and before the commit makes each block of the second
      // pass rebuild. In the first pass just height 1 does, and the later heights update the
      // cached tree.
      if (restart) drop_account_tree_cache();
      auto r = commit(h, {"x"}, {0});
      ASSERT_TRUE(r && r->has_value());
      roots[restart].push_back(**r);
    }
  }
  EXPECT_EQ(roots[0], roots[1]);
}

TEST_F(Commitment, AccountBackAtZeroLeavesTheTree) {
  ASSERT_TRUE(enable_state_commitment(conn_));
  ASSERT_TRUE(store_account(conn_, id(1), 5, 0));
  auto before = commit(1, {}, {});
  ASSERT_TRUE(store_account(conn_, id(2), 9, 9));
  auto with = commit(2, {}, {});
  // Height 3 uses the cached tree, where putting (0, 0) removes the leaf instead of hashing zeros.
  // That leaves id(1) alone, as at height 1.
  ASSERT_TRUE(store_account(conn_, id(2), 0, 0));
  auto after = commit(3, {}, {});
  ASSERT_TRUE(before && with && after);
  EXPECT_NE((*with)->account_root, (*before)->account_root);
  EXPECT_EQ((*after)->account_root, (*before)->account_root);
}

TEST_F(Commitment, PrunesAccountChangesOutsideTheWindow) {
  ASSERT_TRUE(enable_state_commitment(conn_));
  // Pruning looks at the height alone, so one-byte ids will do here. The bound is the height minus
  // 10,000: block 10000 deletes up to 0, which is nothing, and block 10001 deletes height 1.
  ASSERT_TRUE(conn_.execute_batch(
      "INSERT INTO account_changes(height,public) VALUES(1,X'01'),(2,X'01'),(10000,X'01'),(10001,X'01')"));
  ASSERT_TRUE(commit(10000, {}, {}));
  EXPECT_EQ(conn_.query_int64("SELECT min(height) FROM account_changes"), 1);
  ASSERT_TRUE(commit(10001, {}, {}));
  EXPECT_EQ(conn_.query_int64("SELECT min(height) FROM account_changes"), 2);
  ASSERT_TRUE(store_account(conn_, id(1), 1, 0));
  ASSERT_TRUE(commit(20000, {}, {}));
  EXPECT_EQ(conn_.query_int64("SELECT min(height) FROM account_changes"), 10001);
  // Block 20000 deletes heights up to 10000. What stays is the row at 10001 and the one this block
  // recorded for id(1).
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM account_changes"), 2);
}

TEST_F(Commitment, FailuresAndUnreadableRows) {
  ASSERT_TRUE(enable_state_commitment(conn_));
  // One code too few and one too many both fail.
  for (auto codes : {std::vector<uint32_t>{}, std::vector<uint32_t>{0, 0}}) {
    auto r = commit(1, {"only"}, codes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "one result per transaction");
  }
  // The rebuild reads amounts by value and skips what it cannot read...
  ASSERT_TRUE(store_account(conn_, id(1), 5, 0));
  ASSERT_TRUE(store_account(conn_, id(2), 6, 0));
  // With the marks left in place, take_changes would read '+005' canonically and fail the block
  // before the rebuild is reached.
  ASSERT_TRUE(conn_.execute_batch("DELETE FROM temp.dirty_accounts"));
  // '+005' still counts as 5. The three inserted rows are skipped: a 2-byte id, text that is not a
  // number, and 2^64, one past the largest 64-bit amount.
  ASSERT_TRUE(conn_.execute_batch(
      "UPDATE accounts SET balance='+005' WHERE balance='5';"
      "INSERT INTO accounts(public,balance,nonce) VALUES(X'0102','7','0'),"
      "(X'4400000000000000000000000000000000000000000000000000000000000000','abc','0'),"
      "(X'4500000000000000000000000000000000000000000000000000000000000000','18446744073709551616','0')"));
  auto r = commit(1, {}, {});
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().text());
  AccountTree expected;
  expected.update_account_levels({expected.put_account_leaf(id(1), 5, 0), expected.put_account_leaf(id(2), 6, 0)});
  EXPECT_EQ((*r)->account_root, expected.account_tree_root());
  // ...while a dirty account with a non-canonical amount fails the block.
  ASSERT_TRUE(store_account(conn_, id(3), 1, 0));
  ASSERT_TRUE(conn_.execute_batch("UPDATE accounts SET balance='01' WHERE balance='1'"));
  auto bad = commit(2, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid base units");

  // A stored root of the wrong size is the database layer's error.
  ASSERT_TRUE(conn_.execute_batch("UPDATE accounts SET balance='1' WHERE balance='01'"));
  ASSERT_TRUE(conn_.execute_batch("UPDATE commitments SET account_root=X'00' WHERE height=1"));
  auto root = commit(2, {}, {});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(),
            "SELECT height, account_root FROM commitments ORDER BY height DESC LIMIT 1: invalid blob size 1 at index "
            "1 (account_root), expected 32 bytes");
}

TEST_F(Commitment, ForgedStoredRootMakesTheCacheUntrusted) {
  ASSERT_TRUE(enable_state_commitment(conn_));
  ASSERT_TRUE(store_account(conn_, id(1), 5, 0));
  auto one = commit(1, {}, {});
  ASSERT_TRUE(one);
  // Change a balance behind the cache's back and make the newest root disagree with the cache:
  // the next block rebuilds and sees the change.
  ASSERT_TRUE(conn_.execute_batch("UPDATE accounts SET balance='6'"));
  // The heights still agree at 1, so the root comparison alone decides against the cache. Without
  // this forged root the balance change would go unnoticed, since it left no dirty mark.
  ASSERT_TRUE(conn_.execute_batch(
      "UPDATE commitments SET account_root=X'0000000000000000000000000000000000000000000000000000000000000001'"));
  auto two = commit(2, {}, {});
  ASSERT_TRUE(two && two->has_value());
  EXPECT_EQ((*two)->account_root, rebuilt_root());
  EXPECT_NE((*two)->account_root, (*one)->account_root);
}

}  // namespace
}  // namespace pb
