#pragma once
// Application of one v1 transaction of a finalized block, on the block's write connection inside
// its transaction. A transaction that does not decode or fails the check leaves no trace. One that
// passes is charged its worst-case fee up front and advances its lane whatever its actions do; the
// actions run inside the savepoint "v1_actions" (all or nothing); the fee for the units used is
// kept and the rest refunded (when the actions leave the payer's balance no room for the refund,
// the transaction fails with "fee refund overflow" and its actions are undone); the fee is split
// between the proposer and the burn; and the records V (and T on success with a change log) are
// fed to the block's effects hash.

#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/engine/effects_hasher.hpp"
#include "ledgerd/engine/fees.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/v1/exec_context.hpp"
#include "ledgerd/v1/rows.hpp"

namespace pb {

// The transaction's code (0 success, 1 failure) and log (empty on success) in the block reply.
struct V1TxResult {
  uint32_t code = 0;
  std::string log;
  bool operator==(const V1TxResult&) const = default;
};

// Adds a signed delta to an account's balance (an absent account reads as 0 with nonce 0): the new
// balance, or nothing (and nothing written) when it would fall below 0 or above the largest u64.
// Writes through store_account even for a delta of 0, creating the account when absent.
Result<std::optional<uint64_t>> add_to_balance(db::Connection& conn, const Key32& account, __int128 delta);

// Applies the raw transaction. `time` is the block's ledger clock; `payout` the proposer's payout
// account; `totals` and `remaining_budget` belong to the block and change in place. An error is
// internal: the caller must roll the whole block back.
Result<V1TxResult> apply_v1_transaction(db::Connection& conn, const Hash32& network, ByteView raw, uint64_t time,
                                        const std::optional<Key32>& payout, SupplyTotals& totals,
                                        uint64_t& remaining_budget, EffectsHasher& hasher, const ActionRoutes& routes);
// The same inside a block: the fee parameters it reads once, and the rows it keeps in memory. A
// transaction made of transfers alone reads and writes its accounts and lane through `rows` (a
// spending key's excepted); any other has `rows` flushed first and works on the connection. The
// caller flushes `rows` before anything else reads or writes accounts or lanes.
Result<V1TxResult> apply_v1_transaction(db::Connection& conn, BlockFeeParams& fees, CachedRows& rows,
                                        const std::optional<Key32>& payout, const Hash32& network, ByteView raw,
                                        uint64_t time, SupplyTotals& totals, uint64_t& remaining_budget,
                                        EffectsHasher& hasher, const ActionRoutes& routes);

}  // namespace pb
