#pragma once
// The run mode of ledgerd up to the block engine: the data directory secured and locked, the
// database opened with its schema, the genesis checked and loaded, the head read. What follows
// (the shared bank, its host, the JSON-RPC server and the voter node) is run_bank (run_bank.hpp).

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/poison_mutex.hpp"
#include "ledgerd/main/command_line.hpp"
#include "ledgerd/main/ledger_main.hpp"
#include "platform/files.hpp"
#include "voter/config.hpp"

namespace pb {

inline constexpr std::string_view kOwnedVoterRequired =
    "--owned-voter, --owned-peers and --owned-key are required to run the bank";

// Everything the run mode opened and checked before the bank is built. It lives until the process
// ends; dropping it (on a failed start) closes both connections and releases the writer lock.
struct OpenedLedger {
  File writer_lock;             // holds the exclusive lock on <home>/writer.lock
  db::Connection write_conn;    // read-write; schema created, genesis checked and loaded
  db::Connection read_conn;     // read-only, on the same file
  uint64_t applied_height = 0;  // the head's height after the genesis load (0 on a fresh ledger)
};

// The head's height through the read-only connection under the read lock: 0 when there is no head
// row. "bank lock unavailable" when an earlier holder of the read lock failed.
Result<uint64_t> read_head(db::Connection& read_conn, PoisonMutex& read_lock);

// The run mode's steps before the bank, in order: the data directory secured, the writer lock
// taken (a second service on the same home stops here, before the database is opened), the write
// connection opened, the schema created, the head checked against this genesis ("bank belongs to
// a different genesis"), the read-only connection opened, --owned-voter required, and, while the
// head is at height 0, the genesis loaded. Each failure is returned as it comes, and whatever was
// opened is closed again.
Result<OpenedLedger> open_ledger(const Options& options, const LedgerStart& start);

// The voter node's configuration from the options: peers and key paths, the signed-through mark
// <home>/agreement-signed, the extra allowed addresses, the three times, the engine chain id and
// this voter's id. Needs --owned-voter, --owned-peers and --owned-key (open_ledger made sure).
VoterConfig ledger_voter_config(const Options& options, const LedgerStart& start);

// The whole run mode: open_ledger, then run_bank. Returns only on failure.
Status run_mode(const Options& options, const LedgerStart& start);

}  // namespace pb
