#include "ledgerd/v1/apply.hpp"

#include <algorithm>
#include <limits>

#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/engine/fees.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/v1/authority.hpp"
#include "ledgerd/v1/check.hpp"
#include "ledgerd/v1/executor.hpp"

namespace pb {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// The actions' writes are undone together: on the connection by the savepoint "v1_actions", in the
// cached rows by their undo record.
class ActionsScope {
 public:
  static Result<ActionsScope> begin(db::Connection& conn, CachedRows* cached) {
    if (cached != nullptr)
      cached->begin_undo();
    else
      PB_TRY_VOID(conn.run_cached("SAVEPOINT v1_actions"));
    return ActionsScope(conn, cached);
  }
  Status undo() {
    if (cached_ != nullptr) {
      cached_->undo();
      return {};
    }
    PB_TRY_VOID(conn_.run_cached("ROLLBACK TO v1_actions"));
    return conn_.run_cached("RELEASE v1_actions");
  }
  Status keep() {
    if (cached_ != nullptr) {
      cached_->keep();
      return {};
    }
    return conn_.run_cached("RELEASE v1_actions");
  }

 private:
  ActionsScope(db::Connection& conn, CachedRows* cached) : conn_(conn), cached_(cached) {}
  db::Connection& conn_;
  CachedRows* cached_;
};

// Record V: tag, tx hash, status u32, compute used u64, fee u64, then each touched id (sorted,
// once) with its balance now, then the lane's new next; integers big-endian.
Status feed_result_record(V1Rows& rows, EffectsHasher& hasher, const Hash32& tx_hash, uint32_t status,
                          uint64_t compute_used, uint64_t fee, std::vector<Key32> touched, uint64_t lane_next) {
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  hasher.feed_u8('V').feed(tx_hash).feed_be32(status).feed_be64(compute_used).feed_be64(fee);
  for (const Key32& id : touched) {
    const std::optional<AccountState> a = PB_TRY(rows.account(id));
    hasher.feed(id).feed_be64(a ? a->balance : 0);
  }
  hasher.feed_be64(lane_next);
  return {};
}

Result<std::optional<uint64_t>> add_to_balance(V1Rows& rows, const Key32& account, __int128 delta) {
  const AccountState before = PB_TRY(rows.account(account)).value_or(AccountState{});
  const __int128 after = static_cast<__int128>(before.balance) + delta;
  if (after < 0 || after > static_cast<__int128>(kMaxU64)) return std::optional<uint64_t>();
  PB_TRY_VOID(rows.store(account, AccountState{static_cast<uint64_t>(after), before.nonce}));
  return std::optional<uint64_t>(static_cast<uint64_t>(after));
}

// The proposer's share of the fee (see distribute_fee), credited through `rows`.
Status distribute_fee(V1Rows& rows, BlockFeeParams& fees, uint64_t fee, const std::optional<Key32>& payout,
                      SupplyTotals& totals, EffectsHasher& hasher) {
  const uint64_t share = PB_TRY(split_fee(fees, fee, payout.has_value(), totals));
  if (!payout || share == 0) return {};
  const AccountState before = PB_TRY(rows.account(*payout)).value_or(AccountState{});
  const uint64_t credited = PB_TRY(fitting_credit(before.balance, share, totals));
  PB_TRY_VOID(rows.store(*payout, AccountState{before.balance + credited, before.nonce}));
  hasher.feed_u8('F').feed(*payout).feed_be64(share);
  return {};
}

bool only_transfers(const V1Transaction& tx) {
  for (const V1Action& action : tx.actions) {
    if (!action.get<V1Action::Transfer>()) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<uint64_t>> add_to_balance(db::Connection& conn, const Key32& account, __int128 delta) {
  SqlRows rows(conn);
  return add_to_balance(rows, account, delta);
}

Result<V1TxResult> apply_v1_transaction(db::Connection& conn, const Hash32& network, ByteView raw, uint64_t time,
                                        const std::optional<Key32>& payout, SupplyTotals& totals,
                                        uint64_t& remaining_budget, EffectsHasher& hasher, const ActionRoutes& routes) {
  BlockFeeParams fees(conn);
  CachedRows rows(conn);
  const V1TxResult r = PB_TRY(
      apply_v1_transaction(conn, fees, rows, payout, network, raw, time, totals, remaining_budget, hasher, routes));
  PB_TRY_VOID(rows.flush());
  return r;
}

Result<V1TxResult> apply_v1_transaction(db::Connection& conn, BlockFeeParams& fees, CachedRows& cache,
                                        const std::optional<Key32>& payout, const Hash32& network, ByteView raw,
                                        uint64_t time, SupplyTotals& totals, uint64_t& remaining_budget,
                                        EffectsHasher& hasher, const ActionRoutes& routes) {
  auto decoded = decode_v1_transaction(raw);
  if (!decoded) return V1TxResult{1, "invalid v1 transaction"};
  const V1Transaction& tx = *decoded;
  // Transfers read and write nothing but accounts and lanes, which the cache holds. Every other
  // action reads and writes with SQL of its own and must find every row written so far.
  SqlRows sql(conn);
  CachedRows* cached = only_transfers(tx) ? &cache : nullptr;
  if (cached == nullptr) PB_TRY_VOID(cache.flush());
  V1Rows* rows = cached != nullptr ? static_cast<V1Rows*>(cached) : &sql;

  auto checked =
      PB_TRY(check_v1_transaction(conn, *rows, fees, network, raw, tx, time, remaining_budget, CheckMode::Deliver));
  if (!checked) return V1TxResult{1, std::move(checked.error().message)};

  const Hash32 tx_hash = v1_tx_hash(tx);
  const uint64_t per_signature = PB_TRY(fees.per_signature());
  uint64_t base_fee = 0, compute_fee = 0, worst_fee = 0;
  if (__builtin_mul_overflow(per_signature, tx.signatures.size(), &base_fee) ||
      __builtin_mul_overflow(uint64_t{tx.compute_limit}, tx.compute_price, &compute_fee) ||
      __builtin_add_overflow(base_fee, compute_fee, &worst_fee)) {
    return fail("fee checked");
  }

  // The worst case is taken before anything runs, so the actions cannot spend the fee.
  const Key32& payer = tx.sponsor ? *tx.sponsor : tx.account;
  const uint64_t charge = std::min(worst_fee, tx.max_fee);
  const AccountState payer_before = PB_TRY(rows->account(payer)).value_or(AccountState{});
  if (payer_before.balance < charge) return fail("fee payer checked");
  PB_TRY_VOID(rows->store(payer, AccountState{payer_before.balance - charge, payer_before.nonce}));

  const uint64_t next = PB_TRY(rows->lane_next(tx.account, tx.lane));
  if (next == kMaxU64) return fail("lane exhausted");
  PB_TRY_VOID(rows->set_lane_next(tx.account, tx.lane, next + 1));

  // Read only: resolved before the actions' scope opens, which changes nothing.
  auto roles = resolve_signer_roles(conn, *rows, tx);
  if (!roles) return std::unexpected(std::move(roles.error()));
  if (!*roles || (*roles)->empty()) return fail("authorization checked");
  const KeyRole& role = (*roles)->front();
  // A spending key's day total is a row of its own, written inside the actions' savepoint.
  if (cached != nullptr && std::holds_alternative<KeyRole::Spending>(role.value)) {
    PB_TRY_VOID(cache.flush());
    cached = nullptr;
    rows = &sql;
  }

  ActionsScope scope = PB_TRY(ActionsScope::begin(conn, cached));
  ExecContext ctx{.connection = conn, .tx = tx, .tx_hash = tx_hash, .time = time, .compute_limit = tx.compute_limit};
  ctx.touched = {tx.account, payer};
  ctx.rows = cached;
  auto executed = execute_actions(ctx, role, routes);
  if (!executed) {
    PB_TRY_VOID(scope.undo());
    return std::unexpected(std::move(executed.error()));
  }
  const uint64_t charged_units = std::min(ctx.compute_used, ctx.compute_limit);
  uint64_t used_fee = 0, fee = tx.max_fee;
  if (!__builtin_mul_overflow(charged_units, tx.compute_price, &used_fee) &&
      !__builtin_add_overflow(base_fee, used_fee, &used_fee)) {
    fee = std::min(tx.max_fee, used_fee);
  }
  const uint64_t refund = charge - fee;

  uint32_t status = 0;
  std::string log;
  if (*executed) {
    // Actions that credited the payer can leave no room for the unused fee. Only this transaction
    // can be at fault, so it fails like any other: its actions are undone, after which the payer
    // holds less than before the charge and the refund always fits.
    auto payer_now = rows->account(payer);
    if (!payer_now) {
      PB_TRY_VOID(scope.undo());
      return std::unexpected(std::move(payer_now.error()));
    }
    if (payer_now->value_or(AccountState{}).balance > kMaxU64 - refund) {
      *executed = std::unexpected(Rejected{"fee refund overflow"});
    }
  }
  if (!*executed) {
    PB_TRY_VOID(scope.undo());
    status = 1;
    log = std::move(executed->error().message);
    ctx.change_log.clear();
    ctx.burn = 0;
  } else {
    PB_TRY_VOID(scope.keep());
  }

  const auto refunded = PB_TRY(add_to_balance(*rows, payer, static_cast<__int128>(refund)));
  if (!refunded) return fail("refund");
  remaining_budget -= std::min(charged_units, remaining_budget);

  if (ctx.burn != 0) {
    if (totals.supply < ctx.burn) return fail("supply underflow");
    totals.supply -= ctx.burn;
    if (totals.burned > std::numeric_limits<uint128>::max() - ctx.burn) return fail("burn overflow");
    totals.burned += ctx.burn;
  }
  PB_TRY_VOID(distribute_fee(*rows, fees, fee, payout, totals, hasher));

  PB_TRY_VOID(
      feed_result_record(*rows, hasher, tx_hash, status, ctx.compute_used, fee, std::move(ctx.touched), next + 1));
  if (status == 0 && !ctx.change_log.empty()) {
    hasher.feed_u8('T').feed_be64(ctx.change_log.size()).feed(ctx.change_log);
  }
  return V1TxResult{status, std::move(log)};
}

}  // namespace pb
