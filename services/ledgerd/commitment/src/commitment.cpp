#include "ledgerd/commitment/commitment.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "ledgerd/commitment/account_tree.hpp"
#include "ledgerd/commitment/result_tree.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/state/values.hpp"

namespace pb {

namespace {

// The one long-lived account tree of the process and the height whose state it holds. Its own
// mutex is taken only by commit_state, from the trust check until the root has been read; a
// failure while it was held leaves it usable.
struct TreeCache {
  std::mutex mutex;
  std::optional<AccountTree> tree;
  uint64_t height = 0;
};

TreeCache& tree_cache() {
  static TreeCache cache;
  return cache;
}

struct ChangedAccount {
  Key32 id;
  AccountState state;
};

// The dirty set as a change list: each marked id of 32 bytes with its balance and nonce read
// canonically, as load_account reads them (an absent account is (0, 0)); ids of another length
// are skipped. One joined scan instead of a lookup per id. The ids are also recorded in
// account_changes for `height`, and the set is emptied.
Result<std::vector<ChangedAccount>> take_changes(db::Connection& conn, uint64_t height) {
  std::vector<ChangedAccount> changes;
  {
    auto st = PB_TRY(conn.cached(
        "SELECT d.public, a.balance, a.nonce FROM temp.dirty_accounts d LEFT JOIN accounts a ON a.public=d.public"));
    while (PB_TRY(st.step())) {
      const ByteView id = PB_TRY(st.column_blob(0));
      if (id.size() != 32) continue;
      ChangedAccount& c = changes.emplace_back();
      std::memcpy(c.id.data(), id.data(), 32);
      if (st.column_type(1) == SQLITE_NULL) continue;  // no account row: (0, 0)
      c.state.balance = PB_TRY(parse_base_units(PB_TRY(st.column_text(1))));
      c.state.nonce = PB_TRY(parse_base_units(PB_TRY(st.column_text(2))));
    }
  }
  {
    // Every id of the change list, once per height.
    auto st = PB_TRY(
        conn.cached("INSERT OR IGNORE INTO account_changes(height,public) SELECT ?1, public FROM temp.dirty_accounts "
                    "WHERE typeof(public)='blob' AND length(public)=32"));
    PB_TRY_VOID(st.bind_int64(1, static_cast<int64_t>(height)));
    PB_TRY_VOID(st.run());
  }
  PB_TRY_VOID(conn.execute_batch("DELETE FROM temp.dirty_accounts"));
  return changes;
}

// Every account of the table with a non-zero balance or nonce, amounts read by value (a "+" and
// leading zeros pass); rows with another id length or unreadable amounts are skipped.
Result<std::vector<AccountLeaf>> scan_accounts(db::Connection& conn) {
  std::vector<AccountLeaf> out;
  // Sized up front: growing by doubling would hold two large copies at once, and with millions of
  // accounts that is the peak memory of a start.
  out.reserve(static_cast<size_t>(std::max<int64_t>(0, PB_TRY(conn.query_int64("SELECT count(*) FROM accounts")))));
  auto st = PB_TRY(conn.prepare("SELECT public,balance,nonce FROM accounts"));
  while (PB_TRY(st.step())) {
    const ByteView id = PB_TRY(st.column_blob(0));
    const std::string_view balance = PB_TRY(st.column_text(1));
    const std::string_view nonce = PB_TRY(st.column_text(2));
    if (id.size() != 32) continue;
    auto b = parse_u64_decimal(balance);
    auto n = parse_u64_decimal(nonce);
    if (!b || !n || (*b == 0 && *n == 0)) continue;
    AccountLeaf& leaf = out.emplace_back();
    std::memcpy(leaf.id.data(), id.data(), 32);
    leaf.balance = *b;
    leaf.nonce = *n;
  }
  return out;
}

struct NewestCommitment {
  uint64_t height;
  Hash32 account_root;
};

Result<std::optional<NewestCommitment>> newest_commitment(db::Connection& conn) {
  auto st = PB_TRY(conn.cached("SELECT height, account_root FROM commitments ORDER BY height DESC LIMIT 1"));
  if (!PB_TRY(st.step())) return std::optional<NewestCommitment>();
  NewestCommitment c;
  c.height = static_cast<uint64_t>(PB_TRY(st.column_int64(0)));
  c.account_root = PB_TRY(st.column_blob32(1));
  return std::optional<NewestCommitment>(c);
}

// Brings the cached tree to the state after this block and returns its root.
Result<Hash32> update_account_tree(db::Connection& conn, uint64_t height, const std::vector<ChangedAccount>& changes) {
  TreeCache& cache = tree_cache();
  std::lock_guard lock(cache.mutex);
  const std::optional<NewestCommitment> newest = PB_TRY(newest_commitment(conn));
  const bool trusted =
      cache.tree && newest && cache.height == newest->height && cache.tree->account_tree_root() == newest->account_root;
  if (trusted) {
    std::vector<AccountLeaf> leaves;
    leaves.reserve(changes.size());
    for (const ChangedAccount& c : changes) leaves.push_back(AccountLeaf{c.id, c.state.balance, c.state.nonce});
    cache.tree->update_account_levels(cache.tree->put_account_leaves(leaves));
  } else {
    // The table already holds this block's changes, so the rebuild covers them.
    std::vector<AccountLeaf> all = PB_TRY(scan_accounts(conn));
    cache.tree.reset();  // free the old tree before building the new one
    cache.tree = AccountTree::build(std::move(all));
  }
  cache.height = height;
  return cache.tree->account_tree_root();
}

}  // namespace

Status create_commitment_schema(db::Connection& conn) {
  return conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS account_changes(height INTEGER NOT NULL, public BLOB NOT NULL, "
      "PRIMARY KEY(height,public)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS commitments(height INTEGER PRIMARY KEY, account_root BLOB NOT NULL, "
      "result_root BLOB NOT NULL, results INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS result_leaves(height INTEGER NOT NULL, idx INTEGER NOT NULL, leaf BLOB NOT NULL, "
      "PRIMARY KEY(height,idx)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS checkpoints(height INTEGER NOT NULL, voter INTEGER NOT NULL, message BLOB NOT NULL, "
      "PRIMARY KEY(height,voter)) WITHOUT ROWID;"
      "CREATE TEMP TABLE IF NOT EXISTS dirty_accounts(public BLOB PRIMARY KEY) WITHOUT ROWID;");
}

namespace {

// The switch with database failures kept apart from "off". commit_state must not take a failed
// read for "off": that voter would skip the block's commitment and its application hash would
// silently part from every other voter's.
Result<bool> read_commitment_switch(db::Connection& conn) {
  auto st = PB_TRY(conn.prepare("SELECT value FROM chain_params WHERE name='state_commitment'"));
  if (!PB_TRY(st.step())) return false;
  if (st.column_type(0) != SQLITE_TEXT) return false;
  return PB_TRY(st.column_text(0)) == "1";
}

}  // namespace

bool state_commitment_enabled(db::Connection& conn) {
  auto on = read_commitment_switch(conn);
  return on && *on;
}

Status enable_state_commitment(db::Connection& conn) {
  return conn.execute_batch("INSERT OR REPLACE INTO chain_params(name,value) VALUES('state_commitment','1')");
}

Result<std::optional<StateRoots>> commit_state(db::Connection& conn, uint64_t height,
                                               std::span<const ByteView> transactions,
                                               std::span<const uint32_t> codes) {
  if (!PB_TRY_CTX(read_commitment_switch(conn), "reading the state commitment switch")) {
    PB_TRY_VOID(conn.execute_batch("DELETE FROM temp.dirty_accounts"));
    return std::optional<StateRoots>();
  }
  if (transactions.size() != codes.size()) return fail("one result per transaction");

  const std::vector<ChangedAccount> changes = PB_TRY(take_changes(conn, height));
  StateRoots roots;
  roots.account_root = PB_TRY(update_account_tree(conn, height, changes));
  {
    // Keeps heights H - 9,999 to H; a bound of zero or below deletes nothing.
    auto st = PB_TRY(conn.cached("DELETE FROM account_changes WHERE height<=?1"));
    PB_TRY_VOID(st.bind_int64(1, static_cast<int64_t>(height) - ACCOUNT_CHANGES_WINDOW));
    PB_TRY_VOID(st.run());
  }

  if (transactions.size() > size_t{UINT32_MAX} + 1) return fail("result position does not fit in 32 bits");
  std::vector<Hash32> leaves(transactions.size());
  const auto leaf_range = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) leaves[i] = result_leaf(transactions[i], static_cast<uint32_t>(i), codes[i]);
  };
  if (leaves.size() >= 2048) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, leaves.size(), 512),
                      [&](const tbb::blocked_range<size_t>& r) { leaf_range(r.begin(), r.end()); });
  } else {
    leaf_range(0, leaves.size());
  }
  if (!leaves.empty()) {
    // All leaves of the block in one statement: they travel as one bound BLOB and row n takes
    // bytes 32n..32n+31 of it.
    auto st = PB_TRY(conn.cached(
        "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM i WHERE n+1<?3) "
        "INSERT OR REPLACE INTO result_leaves(height,idx,leaf) SELECT ?1, n, substr(?2, n*32+1, 32) FROM i"));
    PB_TRY_VOID(st.bind_int64(1, static_cast<int64_t>(height)));
    PB_TRY_VOID(st.bind_blob(2, ByteView(reinterpret_cast<const uint8_t*>(leaves.data()), 32 * leaves.size())));
    PB_TRY_VOID(st.bind_int64(3, static_cast<int64_t>(leaves.size())));
    PB_TRY_VOID(st.run());
  }
  roots.result_root = result_root(leaves);
  {
    auto st = PB_TRY(
        conn.cached("INSERT OR REPLACE INTO commitments(height,account_root,result_root,results) VALUES(?1,?2,?3,?4)"));
    PB_TRY_VOID(st.bind_int64(1, static_cast<int64_t>(height)));
    PB_TRY_VOID(st.bind_blob(2, roots.account_root));
    PB_TRY_VOID(st.bind_blob(3, roots.result_root));
    PB_TRY_VOID(st.bind_int64(4, static_cast<int64_t>(transactions.size())));
    PB_TRY_VOID(st.run());
  }
  return std::optional<StateRoots>(roots);
}

void drop_account_tree_cache() {
  TreeCache& cache = tree_cache();
  std::lock_guard lock(cache.mutex);
  cache.tree.reset();
  cache.height = 0;
}

}  // namespace pb
