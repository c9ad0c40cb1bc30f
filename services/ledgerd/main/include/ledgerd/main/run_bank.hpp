#pragma once
// The last step of the run mode, where the ledger becomes a voter: build the proposal screening
// check from the network id, the shared Bank (genesis config, screening check, write connection
// behind the bank lock, read-only connection behind the read lock), the BankHost at the applied
// height; with --owned-rpc the mirror senders and the JSON-RPC server; then hand the main thread to
// run_voter with ledger_voter_config (run_mode.hpp). On success it never returns.
//
// This build has no block engine: run_bank reports that and the run mode ends with status 1 after
// the data directory has been secured, locked, given its schema and loaded with the genesis.

#include "common/result.hpp"
#include "ledgerd/main/command_line.hpp"
#include "ledgerd/main/ledger_main.hpp"
#include "ledgerd/main/run_mode.hpp"

namespace pb {

inline constexpr std::string_view kNoBlockEngine =
    "the block engine is not part of this build: ledgerd cannot vote or apply blocks yet "
    "(the data directory is secured, locked and holds the genesis; --inspect-snapshot and --dump-accounts work)";

inline constexpr std::string_view kNoRpcServer =
    "--owned-rpc is not available: the JSON-RPC server is not part of this build "
    "(transactions reach the committee through the voter port)";

// Refuses options this build cannot serve, before anything in the data directory is touched.
Status check_run_options_supported(const Options& options);

// Builds the bank and runs the voter; returns only on failure (today: always, with kNoBlockEngine).
Status run_bank(OpenedLedger ledger, const LedgerStart& start, const Options& options);

}  // namespace pb
