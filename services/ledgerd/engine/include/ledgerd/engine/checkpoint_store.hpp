#pragma once
// The ledger's side of checkpoints: the roots a voter signs for an applied height (the account and
// result roots of the state commitment, then 32 zero bytes), and the store of signed records, one
// per voter and height in `checkpoints`, which reports a voter that signed two different records
// for one height and keeps only the last 10,000 heights.
//
// These are the bank's EngineHost operations 8 and 9. They run on the voter's thread between
// blocks on the write connection under the bank lock, each statement in autocommit mode, and never
// hand an error to the voter.

#include <cstdint>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/poison_mutex.hpp"
#include "voter/host.hpp"

namespace pb {

// Records of heights at or below (newest stored height - this) are deleted.
inline constexpr int64_t CHECKPOINT_RETENTION = 10'000;

// Disabled when the chain keeps no state commitments; ready with the height's two roots and 32 zero
// bytes when its commitments row is there; not yet otherwise (poisoned lock, a height of 2^63 or
// more, no row yet, a root that is not 32 bytes, an SQL error).
CheckpointRoots checkpoint_roots(PoisonMutex& bank_lock, db::Connection& write_conn, uint64_t height);

// Keeps a record under the caller's voter id (not the id inside it), then prunes old heights. A
// record already stored for that voter and height stays: an identical one is no error, a different
// one fails with "voter V signed two different checkpoints for height H" and prunes nothing. A
// record that is not 202 bytes, a height of 2^63 or more ("out of range integral type conversion
// attempted") and SQL errors fail without storing. Takes no lock.
Status store_checkpoint_record(db::Connection& conn, uint16_t voter, ByteView record);

// store_checkpoint_record under the bank lock, with any error printed on standard error as
// "checkpoint: " and its message. Does nothing, silently, while the lock is poisoned.
void store_checkpoint(PoisonMutex& bank_lock, db::Connection& write_conn, uint16_t voter, ByteView record);

}  // namespace pb
