#include "ledgerd/v1/recovery.hpp"

#include <algorithm>
#include <limits>

#include "ledgerd/v1/keys.hpp"

namespace pb {

namespace {

Key32 key_at(ByteView ids, size_t i) {
  Key32 k;
  std::copy_n(ids.begin() + static_cast<ptrdiff_t>(32 * i), 32, k.begin());
  return k;
}

bool holds_id(ByteView ids, const Key32& id) {
  for (size_t i = 0; i < ids.size() / 32; ++i)
    if (std::equal(id.begin(), id.end(), ids.begin() + static_cast<ptrdiff_t>(32 * i))) return true;
  return false;
}

Status delete_pending(db::Connection& conn, const Key32& account) {
  auto st = PB_TRY(conn.cached("DELETE FROM recovery_pending WHERE account=?1"));
  PB_TRY_VOID(st.bind_blob(1, account));
  return st.run();
}

Status run_for_account(db::Connection& conn, std::string_view sql, const Key32& account) {
  auto st = PB_TRY(conn.cached(sql));
  PB_TRY_VOID(st.bind_blob(1, account));
  return st.run();
}

// The pending recovery as stored; the ready time is NULL until the threshold is reached.
struct PendingRow {
  Bytes new_key;
  Bytes approvals;
  std::optional<int64_t> ready_at;
};

Result<std::optional<PendingRow>> load_pending(db::Connection& conn, const Key32& account) {
  auto st = PB_TRY(conn.cached("SELECT new_key,approvals,ready_at FROM recovery_pending WHERE account=?1"));
  PB_TRY_VOID(st.bind_blob(1, account));
  if (!PB_TRY(st.step())) return std::optional<PendingRow>();
  PendingRow row;
  row.new_key = to_bytes(PB_TRY_CTX(st.column_blob(0), "invalid stored recovery"));
  row.approvals = to_bytes(PB_TRY_CTX(st.column_blob(1), "invalid stored recovery"));
  if (row.approvals.size() % 32 != 0) return fail("invalid stored recovery approvals");
  if (st.column_type(2) != SQLITE_NULL) row.ready_at = PB_TRY_CTX(st.column_int64(2), "invalid stored recovery");
  return std::optional<PendingRow>(std::move(row));
}

// The stored new key back in its decoded form: kind 0 with 32 bytes, kind 1 with 33.
Result<StoredKey> parse_stored_key(ByteView stored) {
  if (stored.empty()) return fail("invalid stored key");
  StoredKey key;
  if (stored[0] == 0 && stored.size() == 33) {
    key.scheme = KeyScheme::Ed25519;
  } else if (stored[0] == 1 && stored.size() == 34) {
    key.scheme = KeyScheme::Passkey;
  } else {
    return fail("invalid stored key");
  }
  std::copy(stored.begin() + 1, stored.end(), key.bytes.begin());
  return key;
}

}  // namespace

Result<std::optional<Recovery>> load_recovery(db::Connection& conn, const Key32& account) {
  auto st = PB_TRY(conn.cached("SELECT guardians,threshold,delay FROM recovery WHERE account=?1"));
  PB_TRY_VOID(st.bind_blob(1, account));
  if (!PB_TRY(st.step())) return std::optional<Recovery>();
  const ByteView guardians = PB_TRY_CTX(st.column_blob(0), "invalid stored recovery");
  const int64_t threshold = PB_TRY_CTX(st.column_int64(1), "invalid stored recovery");
  const int64_t delay = PB_TRY_CTX(st.column_int64(2), "invalid stored recovery");
  if (guardians.size() % 32 != 0) return fail("invalid stored recovery guardians");
  if (threshold < 0 || threshold > std::numeric_limits<uint8_t>::max())
    return fail("invalid stored recovery threshold");
  if (delay < 0 || delay > std::numeric_limits<uint32_t>::max()) return fail("invalid stored recovery delay");
  Recovery r;
  r.guardians.reserve(guardians.size() / 32);
  for (size_t i = 0; i < guardians.size() / 32; ++i) r.guardians.push_back(key_at(guardians, i));
  r.threshold = static_cast<uint8_t>(threshold);
  r.delay = static_cast<uint32_t>(delay);
  return std::optional<Recovery>(std::move(r));
}

ExecOutcome execute_set_recovery(ExecContext& ctx, const std::vector<Key32>& guardians, uint8_t threshold,
                                 uint32_t delay) {
  db::Connection& conn = ctx.connection;
  const Key32& account = ctx.tx.account;
  PB_TRY_VOID(delete_pending(conn, account));
  if (guardians.empty()) {
    if (threshold != 0) return reject("threshold must be 0 with no guardians");
    PB_TRY_VOID(run_for_account(conn, "DELETE FROM recovery WHERE account=?1", account));
    return {};
  }
  for (size_t i = 0; i < guardians.size(); ++i) {
    for (size_t j = i + 1; j < guardians.size(); ++j)
      if (guardians[i] == guardians[j]) return reject("guardians must be distinct and not the account itself");
  }
  if (std::find(guardians.begin(), guardians.end(), account) != guardians.end())
    return reject("guardians must be distinct and not the account itself");
  if (threshold == 0 || threshold > guardians.size())
    return reject("threshold must be between 1 and the number of guardians");
  if (delay < MIN_RECOVERY_DELAY || delay > MAX_RECOVERY_DELAY) return reject("delay must be between 1 and 30 days");
  Bytes joined;
  joined.reserve(32 * guardians.size());
  for (const Key32& g : guardians) joined.insert(joined.end(), g.begin(), g.end());
  auto st =
      PB_TRY(conn.cached("INSERT INTO recovery(account,guardians,threshold,delay) VALUES(?1,?2,?3,?4) "
                         "ON CONFLICT(account) DO UPDATE SET guardians=excluded.guardians,threshold=excluded.threshold,"
                         "delay=excluded.delay"));
  PB_TRY_VOID(st.bind_blob(1, account));
  PB_TRY_VOID(st.bind_blob(2, joined));
  PB_TRY_VOID(st.bind_int64(3, threshold));
  PB_TRY_VOID(st.bind_int64(4, delay));
  PB_TRY_VOID(st.run());
  return {};
}

ExecOutcome execute_approve_recovery(ExecContext& ctx, const Key32& account, const StoredKey& new_key) {
  db::Connection& conn = ctx.connection;
  const Key32& guardian = ctx.tx.account;
  const std::optional<Recovery> settings = PB_TRY(load_recovery(conn, account));
  if (!settings) return reject("the account has no recovery set");
  if (std::find(settings->guardians.begin(), settings->guardians.end(), guardian) == settings->guardians.end())
    return reject("not a guardian of the account");

  const Bytes key = new_key.stored_form();
  std::optional<PendingRow> pending = PB_TRY(load_pending(conn, account));
  PendingRow row;
  if (pending && pending->new_key == key) {
    row = std::move(*pending);
    if (!holds_id(row.approvals, guardian)) row.approvals.insert(row.approvals.end(), guardian.begin(), guardian.end());
  } else {
    // No recovery under way, or one for another key: approvals for that key no longer count.
    row.new_key = key;
    row.approvals.assign(guardian.begin(), guardian.end());
  }
  if (!row.ready_at && row.approvals.size() / 32 >= settings->threshold) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (ctx.time > kMax || settings->delay > kMax - ctx.time) return fail("recovery ready time out of range");
    row.ready_at = static_cast<int64_t>(ctx.time + settings->delay);
  }
  auto st =
      PB_TRY(conn.cached("INSERT INTO recovery_pending(account,new_key,approvals,ready_at) VALUES(?1,?2,?3,?4) "
                         "ON CONFLICT(account) DO UPDATE SET new_key=excluded.new_key,approvals=excluded.approvals,"
                         "ready_at=excluded.ready_at"));
  PB_TRY_VOID(st.bind_blob(1, account));
  PB_TRY_VOID(st.bind_blob(2, row.new_key));
  PB_TRY_VOID(st.bind_blob(3, row.approvals));
  if (row.ready_at) {
    PB_TRY_VOID(st.bind_int64(4, *row.ready_at));
  } else {
    PB_TRY_VOID(st.bind_null(4));
  }
  PB_TRY_VOID(st.run());
  return {};
}

ExecOutcome execute_cancel_recovery(ExecContext& ctx) {
  PB_TRY_VOID(delete_pending(ctx.connection, ctx.tx.account));
  if (ctx.connection.changes() == 0) return reject("no pending recovery");
  return {};
}

ExecOutcome execute_finish_recovery(ExecContext& ctx, const Key32& account) {
  db::Connection& conn = ctx.connection;
  Bytes stored_key;
  std::optional<int64_t> ready_at;
  {
    auto st = PB_TRY(conn.cached("SELECT new_key,ready_at FROM recovery_pending WHERE account=?1"));
    PB_TRY_VOID(st.bind_blob(1, account));
    if (PB_TRY(st.step())) {
      stored_key = to_bytes(PB_TRY_CTX(st.column_blob(0), "invalid stored key"));
      if (st.column_type(1) != SQLITE_NULL) ready_at = PB_TRY_CTX(st.column_int64(1), "invalid stored recovery");
    }
  }
  if (!ready_at) return reject("no recovery agreed for the account");
  // Compared as signed 64-bit seconds, as every voter stores and compares them.
  if (static_cast<int64_t>(ctx.time) < *ready_at) return reject("the recovery delay has not passed");
  const StoredKey new_key = PB_TRY(parse_stored_key(stored_key));

  PB_TRY_VOID(run_for_account(conn, "DELETE FROM account_keys WHERE account=?1", account));
  PB_TRY_VOID(run_for_account(conn, "DELETE FROM spending WHERE account=?1", account));
  PB_TRY_VOID(delete_pending(conn, account));
  if (key_address(new_key) == account) {
    // The own key acts again, alone.
    PB_TRY_VOID(run_for_account(conn, "DELETE FROM primary_removed WHERE account=?1", account));
    return {};
  }
  PB_TRY_VOID(run_for_account(conn, "INSERT OR IGNORE INTO primary_removed(account) VALUES(?1)", account));
  auto st = PB_TRY(conn.cached("INSERT INTO account_keys(account,key,role) VALUES(?1,?2,X'')"));
  PB_TRY_VOID(st.bind_blob(1, account));
  PB_TRY_VOID(st.bind_blob(2, stored_key));
  PB_TRY_VOID(st.run());
  return {};
}

ExecOutcome set_recovery_action(ExecContext& ctx, const V1Action& action, uint32_t) {
  const auto* a = action.get<V1Action::SetRecovery>();
  if (a == nullptr) return fail("set-recovery action routed wrongly");
  return execute_set_recovery(ctx, a->guardians, a->threshold, a->delay);
}

ExecOutcome approve_recovery_action(ExecContext& ctx, const V1Action& action, uint32_t) {
  const auto* a = action.get<V1Action::ApproveRecovery>();
  if (a == nullptr) return fail("approve-recovery action routed wrongly");
  return execute_approve_recovery(ctx, a->account, a->new_key);
}

ExecOutcome cancel_recovery_action(ExecContext& ctx, const V1Action& action, uint32_t) {
  if (action.get<V1Action::CancelRecovery>() == nullptr) return fail("cancel-recovery action routed wrongly");
  return execute_cancel_recovery(ctx);
}

ExecOutcome finish_recovery_action(ExecContext& ctx, const V1Action& action, uint32_t) {
  const auto* a = action.get<V1Action::FinishRecovery>();
  if (a == nullptr) return fail("finish-recovery action routed wrongly");
  return execute_finish_recovery(ctx, a->account);
}

}  // namespace pb
