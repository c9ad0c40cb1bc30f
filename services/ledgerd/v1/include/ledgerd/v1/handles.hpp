#pragma once
// Handles: short public names, unique across the ledger, at most one per account. The `Handle`
// action sets the transaction account's handle (paying HANDLE_FEE, which is burned) or releases it;
// account_for_handle resolves a name for the `/handle` query. Handles are bound and stored as
// BLOBs, never as text: a text bind would compare unequal to the stored blob and silently miss.

#include <optional>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/v1/exec_context.hpp"

namespace pb {

// Base units taken from the account (never from a sponsor) and burned when a handle is set.
inline constexpr uint64_t HANDLE_FEE = 1'000'000'000;

// Sets (present) or releases (absent) the handle of ctx.tx.account. The name has passed
// valid_handle in the decoder and is not checked again. Setting the handle the account already
// holds is a no-op that charges nothing. Rejections: "handle taken", "cannot pay the handle fee",
// "no handle to release". Appends no change record; uses no compute units.
ExecOutcome execute_handle(ExecContext& ctx, const std::optional<Bytes>& handle);

// The account holding `handle` (any bytes; empty binds as a zero-length blob), or nothing. A stored
// holder that is not 32 bytes fails with "invalid stored account". Writes nothing; any connection.
Result<std::optional<Key32>> account_for_handle(db::Connection& conn, ByteView handle);

// The handle `account` holds (its stored bytes), or nothing. A stored handle that is not a BLOB is
// an internal error.
Result<std::optional<Bytes>> handle_of_account(db::Connection& conn, const Key32& account);

// The routing entry: runs execute_handle with the action's name.
ExecOutcome handle_action(ExecContext& ctx, const V1Action& action, uint32_t index);

}  // namespace pb
