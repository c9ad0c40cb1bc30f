#pragma once
// The ledger database schema. create_ledger_schema runs at every start of the run mode on the write
// connection, before anything else uses it. Every step is idempotent, so a fresh file, a ledger
// from an older build (an `accounts` table without `owner` and `data`) and a file left by an
// interrupted start all end in the same shape; nothing existing is dropped or rebuilt.
//
// Order: core tables (head, accounts, bonds, with the journal pragmas) and the `accounts`
// migration; the ledger clock and storage leases; the account-rule tables; tokens; storage deals
// and rounds; bandwidth; escrows; the stake registry; recent blocks and Solana signatures; chain
// parameters and payouts; the state commitments (with the TEMP table of changed accounts).
// The block engine creates three more tables on first use (agreement_blocks, agreement_txs,
// rotation_committees), so a fresh database has 33 tables here, not 36.

#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

// Runs the schema steps in autocommit mode, outside any transaction; each statement takes effect
// on its own. The first failing statement stops the steps and its error is returned; what the
// earlier ones created stays.
Status create_ledger_schema(db::Connection& conn);

}  // namespace pb
