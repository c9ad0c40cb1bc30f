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

// The proposer's share of `fee` as distribute_fee computes it (0 without a payout account); the
// rest is burned from `totals` ("supply underflow", "burn overflow"), which change in place.
Result<uint64_t> split_fee(BlockFeeParams& params, uint64_t fee, bool has_payout, SupplyTotals& totals);

}  // namespace pb
