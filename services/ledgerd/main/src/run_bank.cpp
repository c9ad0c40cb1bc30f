#include "ledgerd/main/run_bank.hpp"

#include <csignal>
#include <memory>

#include "ledgerd/admission/tx_format_check.hpp"
#include "platform/files.hpp"

#include "voter/run_loop.hpp"

namespace pb {

Status check_run_options_supported(const Options& options) {
  if (options.owned_rpc) return fail(std::string(kNoRpcServer));
  return {};
}

Status run_bank(OpenedLedger ledger, const LedgerStart& start, const Options& options) {
  // Everything below stays in this frame for the life of the process (run_voter never returns, and
  // its fatal exit runs no destructor of it): the writer lock above all, which keeps a second
  // service off this directory.
  File writer_lock = std::move(ledger.writer_lock);
  auto bank = std::make_shared<Bank>(start.genesis, std::move(ledger.write_conn), std::move(ledger.read_conn),
                                     ledger_block_executors());
  // The stateless screen's worker pool; a machine that cannot give it threads cannot screen proposals.
  std::shared_ptr<const TxFormatCheck> check =
      PB_TRY_CTX(TxFormatCheck::create(start.genesis.network), "building the transaction format check");
  BankHost host(bank, static_cast<int64_t>(ledger.applied_height), admission_screen_slots(bank, check));

  // The JSON-RPC server starts here, once the bank and the voter node's mirror senders exist and
  // before the main thread goes to run_voter (check_run_options_supported refuses --owned-rpc until
  // then).
  (void)options.owned_rpc;

  // A reader of standard output that went away (the operator's agent restarting) must not end the
  // service: the block line is dropped and the voter keeps applying blocks.
  std::signal(SIGPIPE, SIG_IGN);
  run_voter(ledger_voter_config(options, start), host);
}

}  // namespace pb
