#include "ledgerd/main/run_bank.hpp"

#include <algorithm>
#include <csignal>
#include <memory>

#include "platform/files.hpp"

#include "voter/run_loop.hpp"

namespace pb {
namespace {

bool starts_with(ByteView tx, std::string_view prefix) {
  return tx.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), tx.begin(),
                                                  [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

// The kinds apply_block executes; anything else is refused there as retired, so it need not wait
// in a mempool or take a place in a block.
bool executable_kind(ByteView tx) {
  if (tx.size() >= 4 && (starts_with(tx, "SOL1") || starts_with(tx, "ZPC1") || starts_with(tx, "ZST1"))) return true;
  return !tx.empty() && tx[0] == 0x01;
}

}  // namespace

Status check_run_options_supported(const Options& options) {
  if (options.owned_rpc) return fail(std::string(kNoRpcServer));
  return {};
}

TxScreenSlots ledger_tx_screen(size_t cap) {
  TxScreenSlots screen;
  screen.select_txs = [cap](std::span<const SharedTx> candidates) {
    const size_t n = std::min(cap, candidates.size());
    return std::vector<SharedTx>(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n));
  };
  screen.check_block_txs = [cap](const std::vector<Bytes>& txs) { return txs.size() <= cap; };
  screen.check_tx = [](ByteView tx) { return executable_kind(tx); };
  return screen;
}

Status run_bank(OpenedLedger ledger, const LedgerStart& start, const Options& options) {
  // Everything below stays in this frame for the life of the process (run_voter never returns, and
  // its fatal exit runs no destructor of it): the writer lock above all, which keeps a second
  // service off this directory.
  File writer_lock = std::move(ledger.writer_lock);
  auto bank = std::make_shared<Bank>(start.genesis, std::move(ledger.write_conn), std::move(ledger.read_conn),
                                     ledger_block_executors());
  BankHost host(bank, static_cast<int64_t>(ledger.applied_height), ledger_tx_screen(bank->block_tx_cap()));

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
