#include "ledgerd/state/stake_registry.hpp"

#include <cstring>

#include "ledgerd/state/values.hpp"

namespace pb {

namespace {

constexpr std::string_view kLoadCandidate =
    "SELECT operator,node,voting_key,payout,address,approved,bonded,unbonding,ready_at FROM stake_candidates "
    "WHERE operator=?1";
constexpr std::string_view kListCandidates =
    "SELECT operator,node,voting_key,payout,address,approved,bonded,unbonding,ready_at FROM stake_candidates "
    "ORDER BY node";

Result<Key32> stored_key(const db::Statement& st, int index, const char* what) {
  const ByteView b = PB_TRY(st.column_blob(index));
  if (b.size() != 32) return fail(what);
  Key32 k;
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

// Stored amounts of the built-in programs' tables are read by value: a leading "+" and leading
// zeros pass.
Result<uint64_t> stored_amount(const db::Statement& st, int index, const char* what) {
  return with_context(parse_u64_decimal(PB_TRY(st.column_text(index))), what);
}

Result<StakeCandidate> decode_stake_candidate(const db::Statement& st) {
  StakeCandidate c;
  c.operator_id = PB_TRY(stored_key(st, 0, "stored operator"));
  const int64_t node = PB_TRY(st.column_int64(1));
  if (node < 0 || node > 65535) return fail("stored node");
  c.node = static_cast<uint16_t>(node);
  c.voting_key = PB_TRY(stored_key(st, 2, "stored voting key"));
  c.payout = PB_TRY(stored_key(st, 3, "stored payout"));
  c.address = to_bytes(PB_TRY(st.column_blob(4)));
  c.approved = PB_TRY(st.column_int64(5)) != 0;
  c.bonded = PB_TRY(stored_amount(st, 6, "stored bonded amount"));
  c.unbonding = PB_TRY(stored_amount(st, 7, "stored unbonding amount"));
  c.ready_at = static_cast<uint64_t>(PB_TRY(st.column_int64(8)));
  return c;
}

}  // namespace

Status create_stake_registry_schema(db::Connection& conn) {
  return conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS stake_approvers(account BLOB PRIMARY KEY) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS stake_candidates(operator BLOB PRIMARY KEY, node INTEGER UNIQUE NOT NULL, "
      "voting_key BLOB NOT NULL, payout BLOB NOT NULL, address BLOB NOT NULL, approved INTEGER NOT NULL, "
      "bonded TEXT NOT NULL, unbonding TEXT NOT NULL, ready_at INTEGER NOT NULL) WITHOUT ROWID;");
}

Result<std::optional<StakeCandidate>> load_stake_candidate(db::Connection& conn, const Key32& operator_id) {
  auto st = PB_TRY(conn.cached(kLoadCandidate));
  PB_TRY_VOID(st.bind_blob(1, operator_id));
  if (!PB_TRY(st.step())) return std::optional<StakeCandidate>();
  return std::optional<StakeCandidate>(PB_TRY(decode_stake_candidate(st)));
}

Result<std::vector<StakeCandidate>> list_stake_candidates(db::Connection& conn) {
  auto st = PB_TRY(conn.cached(kListCandidates));
  std::vector<StakeCandidate> out;
  while (PB_TRY(st.step())) out.push_back(PB_TRY(decode_stake_candidate(st)));
  return out;
}

Status insert_stake_candidate(db::Connection& conn, const StakeCandidate& c) {
  auto st = PB_TRY(
      conn.cached("INSERT INTO stake_candidates(operator,node,voting_key,payout,address,approved,bonded,unbonding,"
                  "ready_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
  PB_TRY_VOID(st.bind_blob(1, c.operator_id));
  PB_TRY_VOID(st.bind_int64(2, c.node));
  PB_TRY_VOID(st.bind_blob(3, c.voting_key));
  PB_TRY_VOID(st.bind_blob(4, c.payout));
  PB_TRY_VOID(st.bind_blob(5, c.address));
  PB_TRY_VOID(st.bind_int64(6, c.approved ? 1 : 0));
  PB_TRY_VOID(st.bind_text(7, decimal_text(c.bonded)));
  PB_TRY_VOID(st.bind_text(8, decimal_text(c.unbonding)));
  PB_TRY_VOID(st.bind_int64(9, static_cast<int64_t>(c.ready_at)));
  return st.run();
}

Status add_stake_approver(db::Connection& conn, const std::vector<Key32>& accounts) {
  auto st = PB_TRY(conn.prepare("INSERT OR IGNORE INTO stake_approvers(account) VALUES(?1)"));
  for (const Key32& a : accounts) {
    PB_TRY_VOID(st.bind_blob(1, a));
    PB_TRY_VOID(st.run());
    st.reset();
  }
  return {};
}

Result<int64_t> next_stake_node_id(db::Connection& conn) {
  return conn.query_int64("SELECT COALESCE(MAX(node)+1,0) FROM stake_candidates");
}

Result<bool> stake_approver_exists(db::Connection& conn, const Key32& account) {
  auto st = PB_TRY(conn.cached("SELECT 1 FROM stake_approvers WHERE account=?1"));
  PB_TRY_VOID(st.bind_blob(1, account));
  return st.step();
}

Result<std::optional<Key32>> candidate_with_voting_key(db::Connection& conn, const Key32& voting_key) {
  auto st = PB_TRY(conn.cached("SELECT operator FROM stake_candidates WHERE voting_key=?1"));
  PB_TRY_VOID(st.bind_blob(1, voting_key));
  if (!PB_TRY(st.step())) return std::optional<Key32>();
  return std::optional<Key32>(PB_TRY(stored_key(st, 0, "stored operator")));
}

}  // namespace pb
