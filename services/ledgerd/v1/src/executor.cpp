#include "ledgerd/v1/executor.hpp"

#include <fmt/format.h>

#include <limits>

#include "formats/builtins.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/v1/check.hpp"

namespace pb {

void append_change_record(ExecContext& ctx, uint8_t tag, std::initializer_list<ByteView> pieces) {
  ctx.change_log.push_back(tag);
  for (ByteView p : pieces) ctx.change_log.insert(ctx.change_log.end(), p.begin(), p.end());
}

namespace {

ExecOutcome execute_transfer(V1Rows& rows, ExecContext& ctx, const V1Action::Transfer& t) {
  const Key32& from = ctx.tx.account;
  if (t.to == from) return {};  // counted by the spending limits, but moves nothing
  const AccountState sender = PB_TRY(rows.account(from)).value_or(AccountState{});
  if (sender.balance < t.amount) return reject("insufficient funds");
  PB_TRY_VOID(rows.store(from, AccountState{sender.balance - t.amount, sender.nonce}));
  const AccountState recipient = PB_TRY(rows.account(t.to)).value_or(AccountState{});
  if (recipient.balance > std::numeric_limits<uint64_t>::max() - t.amount) return reject("recipient balance overflow");
  PB_TRY_VOID(rows.store(t.to, AccountState{recipient.balance + t.amount, recipient.nonce}));
  ctx.touched.push_back(t.to);
  return {};
}

ExecOutcome execute_transfer(ExecContext& ctx, const V1Action::Transfer& t) {
  if (ctx.rows != nullptr) return execute_transfer(*ctx.rows, ctx, t);
  SqlRows rows(ctx.connection);
  return execute_transfer(rows, ctx, t);
}

struct BuiltinRoute {
  const char* no_accounts;
  const char* unavailable;
  BuiltinHandler ActionRoutes::*handler;
};

const BuiltinRoute& builtin_route(BuiltinProgram p) {
  static const BuiltinRoute kRoutes[] = {
      {"the token program takes no accounts", "the token program is not available", &ActionRoutes::token},
      {"the storage program takes no accounts", "the storage program is not available", &ActionRoutes::storage},
      {"the bandwidth program takes no accounts", "the bandwidth program is not available", &ActionRoutes::bandwidth},
      {"the escrow program takes no accounts", "the escrow program is not available", &ActionRoutes::escrow},
      {"the stake program takes no accounts", "the stake program is not available", &ActionRoutes::stake},
  };
  return kRoutes[static_cast<size_t>(p)];
}

ExecOutcome execute_call(ExecContext& ctx, const V1Action::Call& call, uint32_t index, const ActionRoutes& routes) {
  const std::optional<BuiltinProgram> builtin = builtin_program_of(call.program);
  if (!builtin) {
    ProgramRequest::Call request{call.program, {}, call.data};
    request.accounts.reserve(call.accounts.size());
    for (const CallAccount& a : call.accounts) request.accounts.emplace_back(a.key, a.writable ? 1 : 0);
    return run_program_action(ctx, ProgramRequest{std::move(request)}, routes);
  }
  const BuiltinRoute& route = builtin_route(*builtin);
  if (!call.accounts.empty()) return reject(route.no_accounts);
  // Charged before the handler runs, and kept when the limit is crossed: the applier then charges
  // the fee for the whole limit.
  ctx.compute_used += BUILTIN_CALL_UNITS;
  if (ctx.compute_used > ctx.compute_limit) return reject("compute limit exceeded");
  const BuiltinHandler& handler = routes.*(route.handler);
  if (!handler) return reject(route.unavailable);
  return handler(ctx, call.accounts, call.data, index);
}

ExecOutcome execute_account_action(ExecContext& ctx, const V1Action& action, uint32_t index,
                                   const AccountActionHandler& handler, const char* unavailable) {
  if (!handler) return reject(unavailable);
  return handler(ctx, action, index);
}

ExecOutcome execute_action(ExecContext& ctx, const V1Action& action, uint32_t index, const ActionRoutes& routes) {
  struct Visitor {
    ExecContext& ctx;
    const V1Action& action;
    uint32_t index;
    const ActionRoutes& routes;
    ExecOutcome operator()(const V1Action::Transfer& t) const { return execute_transfer(ctx, t); }
    ExecOutcome operator()(const V1Action::Call& c) const { return execute_call(ctx, c, index, routes); }
    ExecOutcome operator()(const V1Action::Deploy& d) const {
      const Key32 address = deploy_address(ctx.tx_hash, index);
      return run_program_action(ctx, ProgramRequest{ProgramRequest::Deploy{d.code, address}}, routes);
    }
    ExecOutcome operator()(const V1Action::Handle&) const {
      return execute_account_action(ctx, action, index, routes.handle, "handles are not available");
    }
    ExecOutcome operator()(const V1Action::AddKey&) const {
      return execute_account_action(ctx, action, index, routes.add_key, "adding keys is not available");
    }
    ExecOutcome operator()(const V1Action::RemoveKey&) const {
      return execute_account_action(ctx, action, index, routes.remove_key, "removing keys is not available");
    }
    ExecOutcome operator()(const V1Action::SetRecovery&) const {
      return execute_account_action(ctx, action, index, routes.set_recovery, "recovery is not available");
    }
    ExecOutcome operator()(const V1Action::ApproveRecovery&) const {
      return execute_account_action(ctx, action, index, routes.approve_recovery, "recovery is not available");
    }
    ExecOutcome operator()(const V1Action::CancelRecovery&) const {
      return execute_account_action(ctx, action, index, routes.cancel_recovery, "recovery is not available");
    }
    ExecOutcome operator()(const V1Action::FinishRecovery&) const {
      return execute_account_action(ctx, action, index, routes.finish_recovery, "recovery is not available");
    }
  };
  return std::visit(Visitor{ctx, action, index, routes}, action.value);
}

Status write_spending_row(db::Connection& conn, const Key32& account, const SpendingRow& row) {
  auto st =
      PB_TRY(conn.cached("INSERT INTO spending(account,key,day,spent) VALUES(?1,?2,?3,?4) "
                         "ON CONFLICT(account,key) DO UPDATE SET day=excluded.day,spent=excluded.spent"));
  PB_TRY_VOID(st.bind_blob(1, account));
  PB_TRY_VOID(st.bind_blob(2, row.key.stored_form()));
  PB_TRY_VOID(st.bind_int64(3, static_cast<int64_t>(row.day)));
  PB_TRY_VOID(st.bind_text(4, decimal_text(row.spent)));
  return st.run();
}

}  // namespace

ExecOutcome run_program_action(ExecContext& ctx, const ProgramRequest& request, const ActionRoutes& routes) {
  if (!routes.run_program) return reject("programs are not available");
  const uint64_t budget = ctx.compute_limit > ctx.compute_used ? ctx.compute_limit - ctx.compute_used : 0;
  const ProgramOutcome outcome = PB_TRY(routes.run_program(ctx.connection, ctx.tx.account, request, budget));
  // The runner promises never to report more than its budget; a runner that did would let a
  // transaction run beyond its limit, so it is a broken invariant.
  if (outcome.used > budget) return fail("program run used more than its budget");
  ctx.compute_used += outcome.used;
  ctx.touched.insert(ctx.touched.end(), outcome.written.begin(), outcome.written.end());
  if (outcome.status != 0) return reject(outcome.message);
  return {};
}

ExecOutcome execute_actions(ExecContext& ctx, const KeyRole& role, const ActionRoutes& routes) {
  if (const auto* limits = std::get_if<KeyRole::Spending>(&role.value)) {
    auto row = PB_TRY(check_spending_limits(ctx.connection, ctx.tx, *limits, ctx.time));
    if (!row) return fail("spending limits changed: " + row.error().message);
    PB_TRY_VOID(write_spending_row(ctx.connection, ctx.tx.account, *row));
  }
  for (uint32_t i = 0; i < ctx.tx.actions.size(); ++i) {
    auto r = PB_TRY(execute_action(ctx, ctx.tx.actions[i], i, routes));
    if (!r) return reject(fmt::format("action {}: {}", i, r.error().message));
  }
  if (ctx.pending_proof.active) return reject("a storage proof must answer every challenge of its round");
  return {};
}

}  // namespace pb
