#pragma once
// The per-block settlement of storage rounds. The block engine calls settle_storage_rounds once for
// every block it applies: on the write connection, inside the block's database transaction, on the
// main thread, after it has set the ledger clock and run the private-storage lease pass and before
// the block's first transaction. Nothing else calls it.
//
// The first block of each round records the round's seed (the block's own hash) and settles every
// earlier round that can no longer be proven, oldest first: a provider that served deals in a round
// with a seed (and whose next round has one too, so the proof could have been sent) and did not
// prove it loses up to that round's rent from its deposit, which is burned; deals whose last round
// is settled close and give their owners the rent of every unproven round back; pending deals past
// their acceptance window close with a full refund. Every other block of the round does nothing.
// No transaction causes these payments, so none can be refused: the part of a refund that the
// owner's balance cannot take below 2^64 is burned from the block's totals instead.
//
// Records fed straight into the block's effects hash (integers big-endian), in the order of the
// work: "Sr" round | "Sm" provider, round, slashed | "Sx" from, to, amount | "Sc" deal id.

#include <cstdint>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/effects_hasher.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {

// `time` is the block's ledger clock in seconds and `seed` the block's hash. `totals` are the
// block's running supply and burned, changed in place by slashing and by refunds that do not fit.
// Every error is internal: the
// caller must roll the whole block back (a failed settlement may have written part of its work).
Status settle_storage_rounds(db::Connection& conn, uint64_t time, const Hash32& seed, EffectsHasher& hasher,
                             SupplyTotals& totals);

// Moves `amount` out of `from` to `to` (an absent account reads as balance 0, nonce 0, and is
// created) and feeds "Sx" with the whole amount. What `to` cannot take below 2^64 is burned from
// `totals` (credit_or_burn). An amount of 0 reads, writes and feeds nothing. "storage pool short"
// when `from` holds less.
Status pay_from_pool(db::Connection& conn, EffectsHasher& hasher, const Key32& from, const Key32& to, uint64_t amount,
                     SupplyTotals& totals);

// Marks the deal closed and feeds "Sc".
Status close_storage_deal(db::Connection& conn, EffectsHasher& hasher, const Hash32& deal);

}  // namespace pb
