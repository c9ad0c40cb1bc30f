#include "ledgerd/main/run_bank.hpp"

namespace pb {

Status check_run_options_supported(const Options& options) {
  if (options.owned_rpc) return fail(std::string(kNoRpcServer));
  return {};
}

Status run_bank(OpenedLedger ledger, const LedgerStart& start, const Options& options) {
  (void)start;
  (void)options;
  // Dropped on return: the connections close and the writer lock is released before the error is
  // printed.
  OpenedLedger held = std::move(ledger);
  return fail(std::string(kNoBlockEngine));
}

}  // namespace pb
