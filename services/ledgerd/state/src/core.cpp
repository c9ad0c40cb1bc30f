#include "ledgerd/state/core.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace pb {

namespace {

constexpr std::string_view kCoreSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS head(id INTEGER PRIMARY KEY CHECK(id=1), height INTEGER NOT NULL, root BLOB NOT NULL, "
    "block BLOB NOT NULL, reply BLOB NOT NULL, supply TEXT NOT NULL, burned TEXT NOT NULL, genesis BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS accounts(public BLOB PRIMARY KEY, balance TEXT NOT NULL, nonce TEXT NOT NULL) "
    "WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bonds(address BLOB PRIMARY KEY, public BLOB UNIQUE NOT NULL, bond TEXT NOT NULL) "
    "WITHOUT ROWID;";

constexpr std::string_view kCreateDirty =
    "CREATE TEMP TABLE IF NOT EXISTS dirty_accounts(public BLOB PRIMARY KEY) WITHOUT ROWID;";
constexpr std::string_view kUpsertAccount =
    "INSERT INTO accounts(public,balance,nonce) VALUES(?1,?2,?3) ON CONFLICT(public) DO UPDATE SET "
    "balance=excluded.balance,nonce=excluded.nonce";
constexpr std::string_view kMarkDirty = "INSERT OR IGNORE INTO temp.dirty_accounts(public) VALUES(?1)";
constexpr std::string_view kLoadAccount = "SELECT balance,nonce FROM accounts WHERE public=?1";

Status mark_dirty(db::Connection& conn, const Key32& id) {
  auto st = PB_TRY(conn.cached(kMarkDirty));
  PB_TRY_VOID(st.bind_blob(1, id));
  return st.run();
}

}  // namespace

Status create_core_schema(db::Connection& conn) {
  PB_TRY_VOID(conn.execute_batch(kCoreSchema));
  std::vector<std::string> columns;
  {
    auto st = PB_TRY(conn.prepare("SELECT name FROM pragma_table_info('accounts')"));
    while (PB_TRY(st.step())) columns.emplace_back(PB_TRY(st.column_text(0)));
  }
  const auto has = [&](std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
  };
  if (!has("owner")) PB_TRY_VOID(conn.execute_batch("ALTER TABLE accounts ADD COLUMN owner BLOB NOT NULL DEFAULT X''"));
  if (!has("data")) PB_TRY_VOID(conn.execute_batch("ALTER TABLE accounts ADD COLUMN data BLOB NOT NULL DEFAULT X''"));
  return {};
}

Result<std::optional<HeadRow>> load_head(db::Connection& conn) {
  auto st = PB_TRY(conn.prepare("SELECT height,root FROM head WHERE id=1"));
  if (!PB_TRY(st.step())) return std::optional<HeadRow>();
  HeadRow head;
  head.height = static_cast<uint64_t>(PB_TRY(st.column_int64(0)));
  head.root = to_bytes(PB_TRY(st.column_blob(1)));
  return std::optional<HeadRow>(std::move(head));
}

Status check_head_genesis(db::Connection& conn, const Hash32& expected) {
  auto st = PB_TRY(conn.prepare("SELECT genesis FROM head WHERE id=1"));
  if (!PB_TRY(st.step())) return {};
  const ByteView stored = PB_TRY(st.column_blob(0));
  if (!std::equal(stored.begin(), stored.end(), expected.begin(), expected.end()))
    return fail("bank belongs to a different genesis");
  return {};
}

Result<std::optional<AccountState>> load_account(db::Connection& conn, const Key32& id) {
  auto st = PB_TRY(conn.cached(kLoadAccount));
  PB_TRY_VOID(st.bind_blob(1, id));
  if (!PB_TRY(st.step())) return std::optional<AccountState>();
  AccountState a;
  a.balance = PB_TRY(parse_base_units(PB_TRY(st.column_text(0))));
  a.nonce = PB_TRY(parse_base_units(PB_TRY(st.column_text(1))));
  return std::optional<AccountState>(a);
}

Status store_account(db::Connection& conn, const Key32& id, uint64_t balance, uint64_t nonce) {
  {
    auto st = PB_TRY(conn.cached(kUpsertAccount));
    PB_TRY_VOID(st.bind_blob(1, id));
    PB_TRY_VOID(st.bind_text(2, decimal_text(balance)));
    PB_TRY_VOID(st.bind_text(3, decimal_text(nonce)));
    PB_TRY_VOID(st.run());
  }
  if (mark_dirty(conn, id)) return {};
  // The connection has no dirty set yet (a fresh connection that never ran the commitment
  // schema): create it and mark once more. The first error is of no further interest.
  PB_TRY_VOID(conn.execute_batch(kCreateDirty));
  return mark_dirty(conn, id);
}

Result<SupplyTotals> load_supply(db::Connection& conn) {
  constexpr std::string_view kSql = "SELECT supply,burned FROM head WHERE id=1";
  auto st = PB_TRY(conn.prepare(kSql));
  if (!PB_TRY(st.step())) return fail(Error("query returned no rows").context(std::string(kSql)));
  SupplyTotals t;
  t.supply = PB_TRY(parse_total(PB_TRY(st.column_text(0))));
  t.burned = PB_TRY(parse_total(PB_TRY(st.column_text(1))));
  return t;
}

Status burn_from_supply(SupplyTotals& totals, uint128 amount) {
  if (totals.supply < amount) return fail("supply underflow");
  if (totals.burned > ~uint128{0} - amount) return fail("burn overflow");
  totals.supply -= amount;
  totals.burned += amount;
  return {};
}

Result<uint64_t> fitting_credit(uint64_t balance, uint64_t amount, SupplyTotals& totals) {
  const uint64_t credited = std::min(amount, std::numeric_limits<uint64_t>::max() - balance);
  if (credited != amount) PB_TRY_VOID(burn_from_supply(totals, amount - credited));
  return credited;
}

Result<uint64_t> credit_or_burn(db::Connection& conn, const Key32& id, uint64_t amount, SupplyTotals& totals) {
  const AccountState before = PB_TRY(load_account(conn, id)).value_or(AccountState{});
  const uint64_t credited = PB_TRY(fitting_credit(before.balance, amount, totals));
  PB_TRY_VOID(store_account(conn, id, before.balance + credited, before.nonce));
  return amount - credited;
}

Result<std::optional<Bond>> load_bond(db::Connection& conn, ByteView address) {
  auto st = PB_TRY(conn.prepare("SELECT public,bond FROM bonds WHERE address=?1"));
  PB_TRY_VOID(st.bind_blob(1, address));
  if (!PB_TRY(st.step())) return std::optional<Bond>();
  Bond b;
  b.public_key = to_bytes(PB_TRY(st.column_blob(0)));
  b.bond = PB_TRY(parse_base_units(PB_TRY(st.column_text(1))));
  return std::optional<Bond>(std::move(b));
}

}  // namespace pb
