#pragma once
// Readers of the tables that say who may sign for an account and how far a transaction may go:
// registered keys with their roles, the removal of an account's own key, and the lanes' next
// sequences. Every statement is fixed text with numbered parameters, cached per connection; ids and
// keys are bound as blobs, lanes as integers.

#include <optional>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "formats/v1_actions.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

// The stored form of a role: empty for Full; otherwise 24 + 32 × k bytes: per-transaction limit,
// daily limit and expiry (u64 little-endian each; the largest u64 for no expiry), then k allowed
// recipients. A blob of any other length fails with "invalid stored role".
Bytes encode_stored_role(const KeyRole& role);
Result<KeyRole> decode_stored_role(ByteView blob);

// The role of a registered key of the account, nothing when the key is not registered.
Result<std::optional<KeyRole>> key_role(db::Connection& conn, const Key32& account, const StoredKey& key);

// True when the account's own key was removed and no longer signs for it.
Result<bool> own_key_removed(db::Connection& conn, const Key32& account);

// Registered keys with the Full role, plus 1 while the account's own key still signs. A key change
// that would leave 0 is refused by its caller.
Result<uint64_t> count_full_keys(db::Connection& conn, const Key32& account);

// The next sequence the lane accepts (0 for a lane without a row). A stored value that is not the
// decimal text of a u64 fails with the context "invalid stored lane".
Result<uint64_t> lane_next(db::Connection& conn, const Key32& account, uint16_t lane);
// Writes the lane's next sequence, creating its row when absent.
Status store_lane_next(db::Connection& conn, const Key32& account, uint16_t lane, uint64_t next);

}  // namespace pb
