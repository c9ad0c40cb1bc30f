#pragma once
// A ledger with the whole schema in memory, the routing table the service assembles, and a way to
// apply signed v1 transactions of built-in calls one after another as a block would, for the tests
// of the built-in programs.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "formats/builtins.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/routes/routes.hpp"
#include "ledgerd/schema/schema.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/v1/apply.hpp"
#include "ledgerd/v1/check.hpp"
#include "v1_fixture.hpp"

namespace pb::testing {

inline V1Action token_call(TokenInstruction::Create c) {
  return V1Action{V1Action::Call{token_program_id(), {}, encode_token_instruction(TokenInstruction{std::move(c)})}};
}
template <class I>
V1Action token_call(I ins) {
  return V1Action{V1Action::Call{token_program_id(), {}, encode_token_instruction(TokenInstruction{ins})}};
}
template <class I>
V1Action stake_call(I ins) {
  return V1Action{V1Action::Call{stake_program_id(), {}, encode_stake_instruction(StakeInstruction{ins})}};
}
inline V1Action raw_call(const Hash32& program, Bytes data) {
  return V1Action{V1Action::Call{program, {}, std::move(data)}};
}

// The ledger, its chain totals (the sum of what `fund` gave), the block clock, and every account's
// next sequence on lane 0. Fees: 500 per signature, 10% to the payout account, price 0, so every
// transaction costs exactly 500.
struct BuiltinChain {
  static constexpr uint64_t kFee = 500;

  db::Connection c;
  ActionRoutes routes = ledger_action_routes(nullptr);
  SupplyTotals totals{};
  EffectsHasher hasher;
  uint64_t time = 1'800'000'000;
  Key32 payout = filled<32>(0xee);
  std::map<Key32, uint64_t> sequences;
  // What the handlers left in the transaction's context after the last built-in call.
  Bytes last_log;
  std::vector<Key32> last_touched;
  Hash32 last_tx_hash{};  // v1_tx_hash of the last transaction run

  BuiltinChain() : c(open()) {
    const VoterPayout payouts[] = {{0, payout}};
    PB_CHECK(store_fee_params(c, kFee, 10, payouts).has_value(), "fees");
    auto wrap = [this](BuiltinHandler inner) {
      return [this, inner](ExecContext& ctx, std::span<const CallAccount> a, ByteView d, uint32_t i) {
        ExecOutcome r = inner(ctx, a, d, i);
        last_log = ctx.change_log;
        last_touched = ctx.touched;
        return r;
      };
    };
    routes.token = wrap(routes.token);
    routes.stake = wrap(routes.stake);
  }

  static db::Connection open() {
    auto c = db::Connection::open_memory();
    PB_CHECK(c.has_value(), "in-memory database");
    PB_CHECK(create_ledger_schema(*c).has_value(), "ledger schema");
    return std::move(*c);
  }

  void fund(const Key32& id, uint64_t amount) {
    const uint64_t before = balance_of(c, id);
    PB_CHECK(store_account(c, id, before + amount, 0).has_value(), "fund");
    totals.supply += amount;
  }

  // Signs and applies one transaction of `account` with these actions on lane 0; its compute limit
  // covers a built-in call per action.
  V1TxResult run(const SigningKey& k, std::vector<V1Action> actions) {
    V1Transaction tx;
    tx.network = kNetwork;
    tx.account = k.public_key();
    tx.sequence = sequences[tx.account];
    tx.max_fee = 1'000'000;
    tx.compute_price = 0;
    tx.compute_limit = static_cast<uint32_t>(2'000 * actions.size());
    tx.actions = std::move(actions);
    tx.signatures = {own_auth(k, tx)};
    last_tx_hash = v1_tx_hash(tx);
    last_log.clear();
    last_touched.clear();
    uint64_t budget = BLOCK_COMPUTE_BUDGET;
    auto r =
        apply_v1_transaction(c, kNetwork, v1_samples::encode_signed(tx), time, payout, totals, budget, hasher, routes);
    PB_CHECK(r.has_value(), r ? "" : r.error().text().c_str());
    if (r->log != "wrong sequence" && r->log != "fee payer cannot pay the fee") ++sequences[tx.account];
    return *r;
  }
  V1TxResult run(const SigningKey& k, V1Action action) { return run(k, std::vector<V1Action>{std::move(action)}); }

  uint64_t balance(const Key32& id) { return balance_of(c, id); }
  int64_t count(const char* sql) {
    auto n = c.query_int64(sql);
    PB_CHECK(n.has_value(), "count");
    return *n;
  }
};

inline V1TxResult ok() { return V1TxResult{0, ""}; }
inline V1TxResult failed(std::string log) { return V1TxResult{1, std::move(log)}; }

}  // namespace pb::testing
