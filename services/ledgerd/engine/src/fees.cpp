#include "ledgerd/engine/fees.hpp"

#include <limits>

#include "ledgerd/engine/chain_params.hpp"

namespace pb {

Result<std::optional<Key32>> payout_account(db::Connection& conn, uint16_t voter) {
  auto st = PB_TRY(conn.cached("SELECT account FROM voter_payouts WHERE voter=?1"));
  PB_TRY_VOID(st.bind_int64(1, voter));
  if (!PB_TRY(st.step())) return std::optional<Key32>();
  auto account = st.column_blob32(0);
  if (!account) return fail(std::move(account.error()).context("stored payout account"));
  return std::optional<Key32>(*account);
}

Result<uint64_t> split_fee(BlockFeeParams& params, uint64_t fee, bool has_payout, SupplyTotals& totals) {
  uint64_t share = 0;
  if (has_payout) {
    const uint64_t percent = PB_TRY(params.leader_percent()).value_or(0);
    // Formed in 128 bits, so a stored percent above 100 cannot wrap; the share then exceeds the fee
    // and the subtraction below refuses it rather than minting coins.
    const uint128 exact = static_cast<uint128>(fee) * percent / 100;
    if (exact > fee) return fail("leader share above 100%");
    share = static_cast<uint64_t>(exact);
  }
  const uint64_t burn = fee - share;
  if (totals.supply < burn) return fail("supply underflow");
  totals.supply -= burn;
  if (totals.burned > std::numeric_limits<uint128>::max() - burn) return fail("burn overflow");
  totals.burned += burn;
  return share;
}

Status distribute_fee(db::Connection& conn, uint64_t fee, const std::optional<Key32>& payout, SupplyTotals& totals,
                      EffectsHasher& hasher) {
  BlockFeeParams params(conn);
  const uint64_t share = PB_TRY(split_fee(params, fee, payout.has_value(), totals));
  if (!payout || share == 0) return {};

  // The payer has paid the whole fee already; what the account cannot hold leaves the supply.
  PB_TRY(credit_or_burn(conn, *payout, share, totals));
  hasher.feed_u8('F').feed(*payout).feed_be64(share);
  return {};
}

}  // namespace pb
