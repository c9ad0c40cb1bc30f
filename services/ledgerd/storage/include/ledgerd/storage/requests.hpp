#pragma once
// Private storage requests ("ZST1" transactions): `open` a lease (uploader and provider agree, the
// provider's consent signed into the envelope; possibly renewing the uploader's earlier lease of
// the same object under the next record epoch), `proof` (the provider answers the current round's
// challenge) and `cancel` (the uploader ends a lease). They carry no fee and no lane: replays are
// stopped by the account nonces that `open` and `cancel` consume and by the round state that
// `proof` consumes. A `cancel` whose payments (the rest of the prepaid rent to the uploader, the
// deposit and a proven round's rent to the provider) would take either balance past 2^64 − 1 is
// rejected "recipient balance overflow".

#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "formats/storage_envelope.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/effects_hasher.hpp"
#include "ledgerd/v1/outcome.hpp"

namespace pb {

inline constexpr uint64_t MAX_LEASES = 256;
inline constexpr uint32_t MIN_LEASE_PERIOD = 2;
inline constexpr uint32_t MAX_LEASE_PERIOD = 604'800;
inline constexpr uint16_t MAX_LEASE_ROUNDS = 64;
inline constexpr uint8_t MAX_RECORD_EPOCH_DAYS = 90;
inline constexpr size_t MAX_RECORD_HEX = 640;

// Carries out one raw request for the chain `network` at the ledger clock `time`.
// In a block: the write connection inside the block's transaction, with the block's hasher; a
// rejection writes nothing (every check comes before the first write) and becomes the
// transaction's code 1; an internal error refuses the block.
// Dry run (admission, `hasher` null): every check is made on the given connection and nothing is
// written; Ok means the request would pass now.
ExecOutcome execute_storage_request(db::Connection& conn, const Hash32& network, ByteView raw, uint64_t time,
                                    EffectsHasher* hasher);
// The same over the envelope as read_storage_envelope(raw, network) answered: the admission check
// reads it (verifying its signatures) before taking the read lock, so the lock is not held while
// signatures are verified.
ExecOutcome execute_storage_request(db::Connection& conn, const Hash32& network,
                                    const Result<storage_envelope::Signed>& envelope, uint64_t time,
                                    EffectsHasher* hasher);

// False when the chunk text did not decode (`chunk` is nothing); otherwise the chunk proof against
// the lease's root with the largest lease object size, 8,192 bytes.
bool verify_lease_chunk(const std::optional<Bytes>& chunk, const Hash32& root, uint32_t size, uint32_t index,
                        std::span<const Hash32> siblings);

}  // namespace pb
