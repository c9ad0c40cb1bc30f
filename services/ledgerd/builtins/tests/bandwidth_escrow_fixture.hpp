#pragma once
// A ledger with the whole schema on which the tests call a built-in program's handler the way the
// executor does: one call per transaction of the given sender, inside a savepoint that a rejection
// or an internal error rolls back, with the context's touched accounts and change log kept for
// inspection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgerd/engine/effects_hasher.hpp"
#include "ledgerd/routes/routes.hpp"
#include "ledgerd/schema/schema.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/v1/apply.hpp"
#include "ledgerd/v1/check.hpp"
#include "ledgerd/v1/exec_context.hpp"
#include "v1_fixture.hpp"

namespace pb::testing {

// What one call left behind: "" on success, the rejection text, or "internal: " and the error.
struct CallResult {
  std::string outcome;
  Bytes change_log;
  std::vector<Key32> touched;
  bool ok() const { return outcome.empty(); }
};

struct BuiltinLedger {
  db::Connection c = [] {
    auto conn = db::Connection::open_memory();
    PB_CHECK(conn.has_value(), "in-memory database");
    PB_CHECK(create_ledger_schema(*conn).has_value(), "ledger schema");
    return std::move(*conn);
  }();
  uint64_t time = 1'000'000;
  // The chain totals that `apply` changes; a test that checks them sets the supply to the sum of
  // the balances first.
  SupplyTotals totals{uint128{1} << 80, 0};

  CallResult call(const BuiltinHandler& handler, const Key32& sender, ByteView data,
                  std::span<const CallAccount> accounts = {}) {
    V1Transaction tx;
    tx.account = sender;
    ExecContext ctx{c, tx, Hash32{}, time, 1'000'000, 0, {sender}, {}, 0, {}};
    auto sp = db::Savepoint::begin(c, "builtin_call");
    PB_CHECK(sp.has_value(), "savepoint");
    const ExecOutcome r = handler(ctx, accounts, data, 0);
    CallResult out;
    if (!r)
      out.outcome = "internal: " + r.error().text();
    else if (!*r)
      out.outcome = r->error().message;
    if (out.ok())
      PB_CHECK(sp->release().has_value(), "release");
    else
      PB_CHECK(sp->rollback().has_value(), "rollback");
    out.change_log = std::move(ctx.change_log);
    out.touched = std::move(ctx.touched);
    return out;
  }

  // A whole v1 transaction of `key`'s own account with these actions, applied through the ledger's
  // own routing table (fee 500 per signature and the units used at price 1, no proposer).
  V1TxResult apply(const SigningKey& key, std::vector<V1Action> actions) {
    V1Transaction tx;
    tx.network = kNetwork;
    tx.account = key.public_key();
    tx.sequence = lane_next(c, tx.account, 0).value();
    tx.max_fee = 100'000;
    tx.compute_price = 1;
    tx.compute_limit = 50'000;
    tx.actions = std::move(actions);
    tx.signatures = {own_auth(key, tx)};
    uint64_t budget = BLOCK_COMPUTE_BUDGET;
    EffectsHasher hasher;
    static const ActionRoutes routes = ledger_action_routes(nullptr);
    auto r = apply_v1_transaction(c, kNetwork, v1_samples::encode_signed(tx), time, std::nullopt, totals, budget,
                                  hasher, routes);
    PB_CHECK(r.has_value(), "apply");
    return *r;
  }

  void fund(const Key32& id, uint64_t balance) { PB_CHECK(store_account(c, id, balance, 0).has_value(), "fund"); }
  uint64_t balance(const Key32& id) { return balance_of(c, id); }
  void exec(std::string_view sql) { PB_CHECK(c.execute_batch(sql).has_value(), "exec"); }

  // The sum of every native balance: the built-in programs only move coins, never make or end them.
  uint128 total_balances() {
    auto st = c.prepare("SELECT balance FROM accounts");
    PB_CHECK(st.has_value(), "prepare");
    uint128 sum = 0;
    while (st->step().value()) sum += parse_u64_decimal(st->column_text(0).value()).value();
    return sum;
  }
};

// A record written out field by field: raw pieces and big-endian u64 values, in order.
struct RecordBytes {
  Writer w;
  RecordBytes& tag(char t) {
    w.u8(static_cast<uint8_t>(t));
    return *this;
  }
  RecordBytes& id(const Hash32& h) {
    w.bytes(ByteView(h));
    return *this;
  }
  RecordBytes& u64(uint64_t v) {
    w.be64(v);
    return *this;
  }
  Bytes take() { return std::move(w).take(); }
};

}  // namespace pb::testing
