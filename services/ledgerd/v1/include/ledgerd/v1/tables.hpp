#pragma once
// The tables of the account rules: lanes and their sequences, registered keys and their roles, the
// removal of an account's own key, handle names, recovery settings and recoveries under way, and
// what spending keys have spent. Created together so that the code of each rule only adds readers
// and writers, never a migration.

#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

// Creates the seven tables idempotently (CREATE TABLE IF NOT EXISTS), in one batch on the given
// connection; existing tables and rows are left as they are.
Status create_v1_tables(db::Connection& conn);

}  // namespace pb
