#include "ledgerd/v1/keys.hpp"

#include <algorithm>

#include "formats/derived_ids.hpp"
#include "ledgerd/v1/authority.hpp"

namespace pb {

Key32 key_address(const StoredKey& key) {
  if (key.scheme == KeyScheme::Passkey) {
    P256Key passkey;
    std::copy(key.bytes.begin(), key.bytes.end(), passkey.begin());
    return passkey_address(passkey);
  }
  Key32 id;
  std::copy_n(key.bytes.begin(), id.size(), id.begin());
  return id;
}

namespace {

Status reset_spending(db::Connection& conn, const Key32& account, ByteView stored_key) {
  auto st = PB_TRY(conn.cached("DELETE FROM spending WHERE account=?1 AND key=?2"));
  PB_TRY_VOID(st.bind_blob(1, account));
  PB_TRY_VOID(st.bind_blob(2, stored_key));
  return st.run();
}

// Both actions end here: whatever they changed, some key must still act in full. The savepoint of
// the transaction undoes their writes when this rejects.
ExecOutcome require_full_key(db::Connection& conn, const Key32& account) {
  if (PB_TRY(count_full_keys(conn, account)) == 0) return reject("the account would have no key that acts in full");
  return {};
}

}  // namespace

ExecOutcome execute_add_key(ExecContext& ctx, const StoredKey& key, const KeyRole& role) {
  db::Connection& conn = ctx.connection;
  const Key32& account = ctx.tx.account;
  if (key_address(key) == account) return reject("the account's own key needs no registration");
  const bool registered = PB_TRY(key_role(conn, account, key)).has_value();
  int64_t count = 0;
  {
    auto st = PB_TRY(conn.cached("SELECT count(*) FROM account_keys WHERE account=?1"));
    PB_TRY_VOID(st.bind_blob(1, account));
    if (!PB_TRY(st.step())) return fail("query returned no rows");
    count = PB_TRY(st.column_int64(0));
  }
  if (!registered && count >= static_cast<int64_t>(MAX_ACCOUNT_KEYS)) return reject("too many keys");
  const Bytes stored = key.stored_form();
  {
    auto st =
        PB_TRY(conn.cached("INSERT INTO account_keys(account,key,role) VALUES(?1,?2,?3) "
                           "ON CONFLICT(account,key) DO UPDATE SET role=excluded.role"));
    PB_TRY_VOID(st.bind_blob(1, account));
    PB_TRY_VOID(st.bind_blob(2, stored));
    PB_TRY_VOID(st.bind_blob(3, encode_stored_role(role)));
    PB_TRY_VOID(st.run());
  }
  // New limits, or a key moving between roles, start the day's count afresh.
  PB_TRY_VOID(reset_spending(conn, account, stored));
  return require_full_key(conn, account);
}

ExecOutcome execute_remove_key(ExecContext& ctx, const StoredKey& key) {
  db::Connection& conn = ctx.connection;
  const Key32& account = ctx.tx.account;
  if (key_address(key) != account) {
    const Bytes stored = key.stored_form();
    auto st = PB_TRY(conn.cached("DELETE FROM account_keys WHERE account=?1 AND key=?2"));
    PB_TRY_VOID(st.bind_blob(1, account));
    PB_TRY_VOID(st.bind_blob(2, stored));
    PB_TRY_VOID(st.run());
    if (conn.changes() == 0) return reject("key not registered");
    PB_TRY_VOID(reset_spending(conn, account, stored));
  } else {
    if (PB_TRY(own_key_removed(conn, account))) return reject("key already removed");
    auto st = PB_TRY(conn.cached("INSERT INTO primary_removed(account) VALUES(?1)"));
    PB_TRY_VOID(st.bind_blob(1, account));
    PB_TRY_VOID(st.run());
  }
  return require_full_key(conn, account);
}

ExecOutcome add_key_action(ExecContext& ctx, const V1Action& action, uint32_t) {
  const auto* a = action.get<V1Action::AddKey>();
  if (a == nullptr) return fail("add-key action routed wrongly");
  return execute_add_key(ctx, a->key, a->role);
}

ExecOutcome remove_key_action(ExecContext& ctx, const V1Action& action, uint32_t) {
  const auto* a = action.get<V1Action::RemoveKey>();
  if (a == nullptr) return fail("remove-key action routed wrongly");
  return execute_remove_key(ctx, a->key);
}

}  // namespace pb
