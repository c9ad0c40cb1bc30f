#pragma once
// The sync source: finalized blocks stored in agreement_blocks read back, with their certificates,
// for a voter that fell behind. The bank's EngineHost operation 7; it runs on the voter's thread
// on the write connection under the bank lock and never fails towards the voter.

#include <cstdint>
#include <vector>

#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/poison_mutex.hpp"
#include "voter/host.hpp"

namespace pb {

// Up to `limit` stored blocks above `height`, ascending, ending with the first block that brings
// the total of their transactions' bytes to `max_bytes` or more: the rows after it are not read,
// so one answer reads and holds at most max_bytes plus one block (a block of the largest size is 8
// MiB). Height and limit travel as the signed form of their bits: a limit of 2^63 or more is no
// limit, a height of 2^63 or more starts at the lowest row.
// A row whose columns have the wrong types is left out; a row whose transactions are not a JSON
// array of hex strings, whose parent is not 32 bytes or whose proposer is not a voter id ends the
// list before it; a certificate that does not read leaves its block without one. Empty while the
// lock is poisoned, before the first block (no table) and on an SQL error before the first row.
std::vector<StoredBlock> blocks_after(PoisonMutex& bank_lock, db::Connection& write_conn, uint64_t height,
                                      uint64_t limit, uint64_t max_bytes = UINT64_MAX);

}  // namespace pb
