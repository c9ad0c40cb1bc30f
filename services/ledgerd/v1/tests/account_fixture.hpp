#pragma once
// A ledger for the tests of the account actions (handles, keys, recovery, identity view): one
// action run directly in an ExecContext inside a savepoint, undone on a rejection as the applier
// does; and whole transactions applied with the account actions routed and fees configured.

#include <gtest/gtest.h>

#include <string>

#include "ledgerd/v1/apply.hpp"
#include "ledgerd/v1/check.hpp"
#include "ledgerd/v1/handles.hpp"
#include "ledgerd/v1/keys.hpp"
#include "ledgerd/v1/recovery.hpp"
#include "v1_fixture.hpp"

namespace pb::testing {

// "ok", "rejected: {text}" or "error: {text}": one comparable text for the three outcomes.
inline std::string outcome_text(const ExecOutcome& r) {
  if (!r) return "error: " + r.error().text();
  if (!*r) return "rejected: " + r->error().message;
  return "ok";
}

inline ActionRoutes account_action_routes() {
  ActionRoutes routes;
  routes.handle = handle_action;
  routes.add_key = add_key_action;
  routes.remove_key = remove_key_action;
  routes.set_recovery = set_recovery_action;
  routes.approve_recovery = approve_recovery_action;
  routes.cancel_recovery = cancel_recovery_action;
  routes.finish_recovery = finish_recovery_action;
  return routes;
}

struct AccountLedger {
  static constexpr uint64_t kTime = 10'000'000;
  db::Connection c = v1_ledger();
  Key32 payout = filled<32>(0xee);
  SupplyTotals totals{100'000'000'000'000, 0};
  EffectsHasher hasher;
  ActionRoutes routes = account_action_routes();
  uint64_t time = kTime;
  uint64_t last_burn = 0;  // the burn of the last direct run

  AccountLedger() {
    const VoterPayout payouts[] = {{0, payout}};
    PB_CHECK(store_fee_params(c, 500, 10, payouts).has_value(), "fees");
  }

  void fund(const Key32& id, uint64_t balance) { PB_CHECK(store_account(c, id, balance, 0).has_value(), "fund"); }
  uint64_t balance(const Key32& id) { return balance_of(c, id); }

  // Runs `f(ctx)` as one action of a transaction of `account`, inside the savepoint the applier
  // would open, undone unless it succeeds.
  template <class F>
  std::string run(const Key32& account, F&& f) {
    V1Transaction tx;
    tx.network = kNetwork;
    tx.account = account;
    ExecContext ctx{.connection = c,
                    .tx = tx,
                    .tx_hash = {},
                    .time = time,
                    .compute_limit = 0,
                    .compute_used = 0,
                    .touched = {},
                    .change_log = {},
                    .burn = 0,
                    .pending_proof = {}};
    auto sp = db::Savepoint::begin(c, "v1_actions");
    PB_CHECK(sp.has_value(), "savepoint");
    const ExecOutcome r = f(ctx);
    if (r && *r) {
      PB_CHECK(sp->release().has_value(), "release");
    } else {
      PB_CHECK(sp->rollback().has_value(), "rollback");
    }
    last_burn = ctx.burn;
    return outcome_text(r);
  }

  // Applies `actions` as one transaction of `signer`'s own key, on the lane's next sequence, with
  // a fee of exactly 500 (one signature, price 0).
  V1TxResult apply(const SigningKey& signer, std::vector<V1Action> actions) {
    V1Transaction tx;
    tx.network = kNetwork;
    tx.account = signer.public_key();
    tx.sequence = lane_next(c, tx.account, 0).value();
    tx.max_fee = 500;
    tx.compute_limit = 1'000;
    tx.actions = std::move(actions);
    tx.signatures = {own_auth(signer, tx)};
    uint64_t budget = BLOCK_COMPUTE_BUDGET;
    auto r =
        apply_v1_transaction(c, kNetwork, v1_samples::encode_signed(tx), time, payout, totals, budget, hasher, routes);
    PB_CHECK(r.has_value(), r ? "" : r.error().text().c_str());
    return *r;
  }

  // Executes a statement of the test's own with one blob parameter.
  void exec(std::string_view sql, ByteView p1) {
    auto st = c.prepare(sql);
    PB_CHECK(st && st->bind_blob(1, p1) && st->run(), "test statement");
  }
  // The count of rows `sql` (with one blob parameter) finds.
  int64_t count(std::string_view sql, ByteView p1) {
    auto st = c.prepare(sql);
    PB_CHECK(st && st->bind_blob(1, p1), "test query");
    auto row = st->step();
    PB_CHECK(row && *row, "test query row");
    return st->column_int64(0).value();
  }
};

}  // namespace pb::testing
