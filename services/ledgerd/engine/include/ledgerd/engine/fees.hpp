#pragma once
// Where a transaction's fee goes once it has been taken from the payer: the proposer's share to its
// payout account, the rest burned; and the payout account of each voter. Both run inside the
// block's transaction on the write connection; every error they return refuses the block.

#include <optional>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/engine/effects_hasher.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {

// The voter's payout account; nothing when the voter has none. A stored account that is not 32
// bytes fails with "stored payout account".
Result<std::optional<Key32>> payout_account(db::Connection& conn, uint16_t voter);

// Splits `fee`: with a payout account, share = fee × "fee_leader_percent" / 100 (0 when the
// parameter is absent); the rest leaves the supply for the burned total first ("supply underflow",
// "burn overflow"), then a non-zero share is credited to the payout account (created when absent)
// and the record "F" ‖ account ‖ share (u64 big-endian) is fed to the hasher. The share is paid
// even for a failed transaction, so nothing can be refused here: the part of the share that the
// payout account's balance cannot take (past 2^64 − 1) is burned as well, and the record still
// names the whole share.
// The totals change in place, also when a later step fails (the block is then refused anyway).
Status distribute_fee(db::Connection& conn, uint64_t fee, const std::optional<Key32>& payout, SupplyTotals& totals,
                      EffectsHasher& hasher);
// The same, with the leader percent from the block's fee parameters.
Status distribute_fee(db::Connection& conn, BlockFeeParams& params, uint64_t fee, const std::optional<Key32>& payout,
                      SupplyTotals& totals, EffectsHasher& hasher);

// The proposer's fee shares of one block, kept in memory while no transaction can see its payout
// account and written in one store when one may: a block of transfers among other accounts loads
// and stores that account once instead of once per transaction. The stored row plus the pending
// shares is always the account's balance; whoever lets anything read or write the account (a
// transaction that names it or whose accounts cannot be known in advance, the block's end) calls
// flush() first. The bytes fed to the hasher, the errors and the final row are those of the
// per-transaction credit. Lives no longer than the block's transaction.
class PayoutCredit {
 public:
  PayoutCredit(db::Connection& conn, std::optional<Key32> account) : conn_(conn), account_(account) {}
  const std::optional<Key32>& account() const { return account_; }
  // Credits a non-zero share (an account is required). What the balance cannot hold past the
  // largest u64 is burned from `totals` instead, as distribute_fee does.
  Status add(uint64_t share, SupplyTotals& totals);
  // Writes the pending shares, if any, with store_account (creating the account when absent), and
  // forgets the balance it had read.
  Status flush();

 private:
  db::Connection& conn_;
  std::optional<Key32> account_;
  std::optional<AccountState> stored_;  // the row as this credit last read or wrote it
  uint64_t pending_ = 0;
};

// distribute_fee crediting the share through the block's PayoutCredit (its account is the payout).
Status distribute_fee(BlockFeeParams& params, PayoutCredit& credit, uint64_t fee, SupplyTotals& totals,
                      EffectsHasher& hasher);

}  // namespace pb
