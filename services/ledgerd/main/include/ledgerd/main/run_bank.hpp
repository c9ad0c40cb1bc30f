#pragma once
// The last step of the run mode, where the ledger becomes a voter: the shared Bank over the two
// opened connections, the BankHost at the applied height, then the main thread handed to
// run_voter with ledger_voter_config (run_mode.hpp). On success it never returns; a failure inside
// the voter node (a peers or key file it refuses, a block the bank refuses) ends the process
// through voter_fatal with status 2.

#include "common/result.hpp"
#include "ledgerd/bank/bank.hpp"
#include "ledgerd/bank/bank_host.hpp"
#include "ledgerd/main/command_line.hpp"
#include "ledgerd/main/ledger_main.hpp"
#include "ledgerd/main/run_mode.hpp"

namespace pb {

inline constexpr std::string_view kNoRpcServer =
    "--owned-rpc is not available: the JSON-RPC server is not part of this build "
    "(transactions reach the committee through the voter port)";

// Refuses options this build cannot serve, before anything in the data directory is touched.
Status check_run_options_supported(const Options& options);

// Builds the bank and its host and runs the voter; returns only when the bank cannot be built.
Status run_bank(OpenedLedger ledger, const LedgerStart& start, const Options& options);

}  // namespace pb
