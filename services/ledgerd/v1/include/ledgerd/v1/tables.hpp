#pragma once
// The tables of the account rules: lanes and their sequences, registered keys, removed own keys,
// handles, recovery settings and recoveries under way, and what spending keys have spent.

#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

// Creates the account-rule tables idempotently; an existing table is left as it is.
Status create_v1_tables(db::Connection& conn);

}  // namespace pb
