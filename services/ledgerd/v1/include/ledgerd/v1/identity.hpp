#pragma once
// The identity view: everything the ledger knows about who controls one account, as one JSON
// document for the `/identity` query: its handle, registered keys and their roles, lanes, whether
// its own key was removed, its guardian settings and its pending recovery.
//
// The document is compact JSON (no white space) with six members, every object's members in
// ascending byte order: "handle" (string or null), "keys" ([{"key": hex of the stored key, kind
// byte included, "role": "full" | "spending"}] in stored-key order), "lanes" ([{"lane": number,
// "next": the stored decimal text as a string}] in lane order), "ownKeyRemoved" (bool),
// "pendingRecovery" (null or {"approvals": count, "newKey": hex, "readyAt": number or null}) and
// "recovery" (null or {"delaySeconds", "guardians": [64-digit hex, stored order], "threshold"}).
// Spending limits and the approving guardians are not shown.

#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

// The document of `account`; an account the ledger never saw gives the empty view, not an error.
// Reads only. The caller runs it inside one read transaction so that its reads see one state.
// Internal errors: database failures, a lane outside u16, a `next` that is not TEXT, a handle that
// is not a BLOB, settings load_recovery cannot read.
Result<std::string> identity_view(db::Connection& conn, const Key32& account);

}  // namespace pb
