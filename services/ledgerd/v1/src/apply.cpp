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

Status run_cached(db::Connection& conn, std::string_view sql) {
  auto st = PB_TRY(conn.cached(sql));
  return st.run();
}

Status write_lane(db::Connection& conn, const Key32& account, uint16_t lane, uint64_t next) {
  auto st =
      PB_TRY(conn.cached("INSERT INTO lanes(account,lane,next) VALUES(?1,?2,?3) ON CONFLICT(account,lane) DO UPDATE "
                         "SET next=excluded.next"));
  PB_TRY_VOID(st.bind_blob(1, account));
  PB_TRY_VOID(st.bind_int64(2, lane));
  PB_TRY_VOID(st.bind_text(3, decimal_text(next)));
  return st.run();
}

// Undoes the actions' writes and ends the savepoint.
Status rollback_actions(db::Connection& conn) {
  PB_TRY_VOID(run_cached(conn, "ROLLBACK TO v1_actions"));
  return run_cached(conn, "RELEASE v1_actions");
}

// Record V: tag, tx hash, status u32, compute used u64, fee u64, then each touched id (sorted,
// once) with its balance now, then the lane's new next; integers big-endian.
Status feed_result_record(db::Connection& conn, EffectsHasher& hasher, const Hash32& tx_hash, uint32_t status,
                          uint64_t compute_used, uint64_t fee, std::vector<Key32> touched, uint64_t lane_next) {
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  hasher.feed_u8('V').feed(tx_hash).feed_be32(status).feed_be64(compute_used).feed_be64(fee);
  for (const Key32& id : touched) {
    const std::optional<AccountState> a = PB_TRY(load_account(conn, id));
    hasher.feed(id).feed_be64(a ? a->balance : 0);
  }
  hasher.feed_be64(lane_next);
  return {};
}

// Whether nothing the transaction does before its fee is split can read or write the payout
// account: transfers only (a transfer touches its account and its recipient and nothing else),
// and neither its account, its sponsor nor a recipient is the payout account.
bool clear_of_payout(const V1Transaction& tx, const std::optional<Key32>& payout) {
  if (!payout) return true;
  if (tx.account == *payout || (tx.sponsor && *tx.sponsor == *payout)) return false;
  for (const V1Action& action : tx.actions) {
    const auto* transfer = std::get_if<V1Action::Transfer>(&action.value);
    if (!transfer || transfer->to == *payout) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<uint64_t>> add_to_balance(db::Connection& conn, const Key32& account, __int128 delta) {
  const AccountState before = PB_TRY(load_account(conn, account)).value_or(AccountState{});
  const __int128 after = static_cast<__int128>(before.balance) + delta;
  if (after < 0 || after > static_cast<__int128>(kMaxU64)) return std::optional<uint64_t>();
  PB_TRY_VOID(store_account(conn, account, static_cast<uint64_t>(after), before.nonce));
  return std::optional<uint64_t>(static_cast<uint64_t>(after));
}

Result<V1TxResult> apply_v1_transaction(db::Connection& conn, const Hash32& network, ByteView raw, uint64_t time,
                                        const std::optional<Key32>& payout, SupplyTotals& totals,
                                        uint64_t& remaining_budget, EffectsHasher& hasher, const ActionRoutes& routes) {
  BlockFeeParams fees(conn);
  PayoutCredit credit(conn, payout);
  const V1TxResult r =
      PB_TRY(apply_v1_transaction(conn, fees, credit, network, raw, time, totals, remaining_budget, hasher, routes));
  PB_TRY_VOID(credit.flush());
  return r;
}

Result<V1TxResult> apply_v1_transaction(db::Connection& conn, BlockFeeParams& fees, PayoutCredit& payout,
                                        const Hash32& network, ByteView raw, uint64_t time, SupplyTotals& totals,
                                        uint64_t& remaining_budget, EffectsHasher& hasher, const ActionRoutes& routes) {
  auto decoded = decode_v1_transaction(raw);
  if (!decoded) return V1TxResult{1, "invalid v1 transaction"};
  const V1Transaction& tx = *decoded;
  // Every read of the payout account's balance (the payer's checks, the actions, the result record)
  // must see the shares already earned in this block.
  const bool sees_payout = !clear_of_payout(tx, payout.account());
  if (sees_payout) PB_TRY_VOID(payout.flush());

  auto checked = PB_TRY(check_v1_transaction(conn, fees, network, raw, tx, time, remaining_budget, CheckMode::Deliver));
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
  const AccountState payer_before = PB_TRY(load_account(conn, payer)).value_or(AccountState{});
  if (payer_before.balance < charge) return fail("fee payer checked");
  PB_TRY_VOID(store_account(conn, payer, payer_before.balance - charge, payer_before.nonce));

  const uint64_t next = PB_TRY(lane_next(conn, tx.account, tx.lane));
  if (next == kMaxU64) return fail("lane exhausted");
  PB_TRY_VOID(write_lane(conn, tx.account, tx.lane, next + 1));

  PB_TRY_VOID(run_cached(conn, "SAVEPOINT v1_actions"));
  auto roles = resolve_signer_roles(conn, tx);
  if (!roles || !*roles || (*roles)->empty()) {
    PB_TRY_VOID(rollback_actions(conn));
    if (!roles) return std::unexpected(std::move(roles.error()));
    return fail("authorization checked");
  }

  ExecContext ctx{.connection = conn, .tx = tx, .tx_hash = tx_hash, .time = time, .compute_limit = tx.compute_limit};
  ctx.touched = {tx.account, payer};
  auto executed = execute_actions(ctx, (*roles)->front(), routes);
  if (!executed) {
    PB_TRY_VOID(rollback_actions(conn));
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
    const AccountState payer_now = PB_TRY(load_account(conn, payer)).value_or(AccountState{});
    if (payer_now.balance > kMaxU64 - refund) *executed = std::unexpected(Rejected{"fee refund overflow"});
  }
  if (!*executed) {
    PB_TRY_VOID(rollback_actions(conn));
    status = 1;
    log = std::move(executed->error().message);
    ctx.change_log.clear();
    ctx.burn = 0;
  } else {
    PB_TRY_VOID(run_cached(conn, "RELEASE v1_actions"));
  }

  const auto refunded = PB_TRY(add_to_balance(conn, payer, static_cast<__int128>(refund)));
  if (!refunded) return fail("refund");
  remaining_budget -= std::min(charged_units, remaining_budget);

  if (ctx.burn != 0) {
    if (totals.supply < ctx.burn) return fail("supply underflow");
    totals.supply -= ctx.burn;
    if (totals.burned > std::numeric_limits<uint128>::max() - ctx.burn) return fail("burn overflow");
    totals.burned += ctx.burn;
  }
  PB_TRY_VOID(distribute_fee(fees, payout, fee, totals, hasher));
  if (sees_payout) PB_TRY_VOID(payout.flush());

  PB_TRY_VOID(
      feed_result_record(conn, hasher, tx_hash, status, ctx.compute_used, fee, std::move(ctx.touched), next + 1));
  if (status == 0 && !ctx.change_log.empty()) {
    hasher.feed_u8('T').feed_be64(ctx.change_log.size()).feed(ctx.change_log);
  }
  return V1TxResult{status, std::move(log)};
}

}  // namespace pb
