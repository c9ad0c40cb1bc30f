#pragma once
// The two read-only modes of ledgerd: each opens <home>/state.sqlite3 read-only and makes one
// compact JSON line, keys in ascending byte order. Neither creates a directory or file, takes the
// writer lock, examines an access list, creates the schema or writes anything, so both may run
// beside a running service on the same directory (the database is in WAL mode) or on a copy.

#include <string>

#include "common/result.hpp"
#include "ledgerd/main/ledger_main.hpp"

namespace pb {

// The inspect mode: checks a ledger database against the genesis and describes its committed head:
// {"app_hash":..,"block":..,"chain":..,"genesis_root":..,"height":..,"network":..}. Every read
// happens in one read transaction, rolled back at the end. Refusals in order: "damaged bank file"
// (the integrity check), "bank belongs to a different genesis", "no committed bank state", the
// block reply decoder's message, "invalid saved commit" (a head below height 1, a root or block not
// 32 bytes, or a reply whose application hash is not the root).
Result<std::string> inspect_snapshot(const LedgerStart& start);

// The dump mode: every account in ascending order of its id with its balance and nonce texts as
// stored, the chain totals and the head height: {"accounts":[[id,balance,nonce],..],"burned":..,
// "height":..,"supply":..}. Head, totals and accounts are read in one read transaction, so a block
// committed meanwhile cannot mix two heights into one dump. Makes no integrity or genesis check.
// Refusals: "no committed bank state", a total that is not canonical decimal, SQLite's messages.
Result<std::string> dump_accounts(const LedgerStart& start);

// Writes the line and a line end on standard output in one write, flushed; a failed write (a
// closed pipe, a full disk) is an error, so nothing reports success without its output.
Status print_output_line(const std::string& line);

}  // namespace pb
