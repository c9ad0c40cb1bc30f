#include "ledgerd/v1/handles.hpp"

#include <algorithm>
#include <limits>

#include "ledgerd/state/core.hpp"

namespace pb {

Result<std::optional<Bytes>> handle_of_account(db::Connection& conn, const Key32& account) {
  auto st = PB_TRY(conn.cached("SELECT handle FROM handles WHERE account=?1"));
  PB_TRY_VOID(st.bind_blob(1, account));
  if (!PB_TRY(st.step())) return std::optional<Bytes>();
  const ByteView stored = PB_TRY_CTX(st.column_blob(0), "invalid stored handle");
  return std::optional<Bytes>(to_bytes(stored));
}

namespace {

Status delete_handle_of(db::Connection& conn, const Key32& account) {
  auto st = PB_TRY(conn.cached("DELETE FROM handles WHERE account=?1"));
  PB_TRY_VOID(st.bind_blob(1, account));
  return st.run();
}

ExecOutcome set_handle(ExecContext& ctx, const Bytes& handle) {
  db::Connection& conn = ctx.connection;
  const Key32& account = ctx.tx.account;
  const std::optional<Bytes> current = PB_TRY(handle_of_account(conn, account));
  if (current && *current == handle) return {};
  if (PB_TRY(account_for_handle(conn, handle))) return reject("handle taken");
  const AccountState state = PB_TRY(load_account(conn, account)).value_or(AccountState{});
  if (state.balance < HANDLE_FEE) return reject("cannot pay the handle fee");
  // A transaction holds at most 16 actions, so the burn cannot come near the top of the range; a
  // sum that did would be a broken invariant, never a wrapped total.
  if (ctx.burn > std::numeric_limits<uint64_t>::max() - HANDLE_FEE) return fail("burn overflow");
  PB_TRY_VOID(store_account(conn, account, state.balance - HANDLE_FEE, state.nonce));
  ctx.burn += HANDLE_FEE;
  PB_TRY_VOID(delete_handle_of(conn, account));
  auto st = PB_TRY(conn.cached("INSERT INTO handles(handle,account) VALUES(?1,?2)"));
  PB_TRY_VOID(st.bind_blob(1, handle));
  PB_TRY_VOID(st.bind_blob(2, account));
  PB_TRY_VOID(st.run());
  return {};
}

ExecOutcome release_handle(ExecContext& ctx) {
  if (!PB_TRY(handle_of_account(ctx.connection, ctx.tx.account))) return reject("no handle to release");
  PB_TRY_VOID(delete_handle_of(ctx.connection, ctx.tx.account));
  return {};
}

}  // namespace

ExecOutcome execute_handle(ExecContext& ctx, const std::optional<Bytes>& handle) {
  return handle ? set_handle(ctx, *handle) : release_handle(ctx);
}

Result<std::optional<Key32>> account_for_handle(db::Connection& conn, ByteView handle) {
  auto st = PB_TRY(conn.cached("SELECT account FROM handles WHERE handle=?1"));
  PB_TRY_VOID(st.bind_blob(1, handle));
  if (!PB_TRY(st.step())) return std::optional<Key32>();
  const ByteView stored = PB_TRY_CTX(st.column_blob(0), "invalid stored account");
  if (stored.size() != 32) return fail("invalid stored account");
  Key32 account;
  std::copy(stored.begin(), stored.end(), account.begin());
  return std::optional<Key32>(account);
}

ExecOutcome handle_action(ExecContext& ctx, const V1Action& action, uint32_t) {
  const auto* h = action.get<V1Action::Handle>();
  if (h == nullptr) return fail("handle action routed wrongly");
  return execute_handle(ctx, h->handle);
}

}  // namespace pb
