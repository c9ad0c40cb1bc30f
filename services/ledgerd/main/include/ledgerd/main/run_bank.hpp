#pragma once
// The last step of the run mode, where the ledger becomes a voter: the shared Bank over the two
// opened connections, the BankHost at the applied height, the JSON-RPC server when asked, then the
// main thread handed to run_voter with ledger_voter_config (run_mode.hpp). On success it never
// returns; a failure inside the voter node (a peers or key file it refuses, a block the bank
// refuses) ends the process through voter_fatal with status 2.

#include <memory>

#include "common/result.hpp"
#include "ledgerd/bank/bank.hpp"
#include "ledgerd/bank/bank_host.hpp"
#include "ledgerd/main/command_line.hpp"
#include "ledgerd/main/ledger_main.hpp"
#include "ledgerd/main/run_mode.hpp"

namespace pb {

// With --owned-rpc: reads the peers file (a bad one ends the process through voter_fatal), starts one
// mirror sender per voter and the JSON-RPC server over the bank, whose submitted transactions are
// admitted by the bank's own check and relayed to every voter. Fails with the server's
// "binding RPC on {address}" error. Threads it starts run until the process ends.
Status start_ledger_rpc(const std::shared_ptr<Bank>& bank, const LedgerStart& start, const Options& options);

// Builds the bank and its host, starts the JSON-RPC server when asked, and runs the voter; returns
// only when the bank cannot be built or the server cannot bind.
Status run_bank(OpenedLedger ledger, const LedgerStart& start, const Options& options);

}  // namespace pb
