#include "ledgerd/main/run_bank.hpp"

#include <fmt/format.h>

#include <csignal>
#include <memory>

#include "ledgerd/admission/admission.hpp"
#include "ledgerd/admission/tx_format_check.hpp"
#include "ledgerd/db/checkpointer.hpp"
#include "ledgerd/rpc/bank_rpc.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "voter/peers.hpp"
#include "voter/sender.hpp"

#include "voter/run_loop.hpp"

namespace pb {

Status start_ledger_rpc(const std::shared_ptr<Bank>& bank, const LedgerStart& start, const Options& options) {
  if (!options.owned_rpc) return {};
  // One reading gives both the mirror addresses and the listing `owned_committee` shows.
  const std::vector<PeerEntry> peers = read_peers_file(*options.owned_peers);
  std::vector<std::string> addresses;
  addresses.reserve(peers.size());
  for (const PeerEntry& peer : peers) addresses.push_back(peer.address);
  std::vector<MirrorQueue> mirrors = spawn_mirror_senders(addresses, start.engine_chain_id);
  // Clients' submissions are checked on the request threads' own connections.
  TxAdmission admission = [bank](ByteView tx) -> TxVerdict {
    CheckOutcome outcome = check_transaction(*bank, bank->reads, tx);
    if (outcome.is_accepted()) return std::optional<std::string>();
    if (const std::string* reason = outcome.rejection()) return std::optional<std::string>(*reason);
    return fail(*outcome.failure());
  };
  auto budget = std::make_shared<RpcMemoryBudget>();
  auto context = std::make_shared<const RpcContext>(bank_rpc_context(
      bank, committee_listing(peers, ByteView(start.genesis_bytes)), std::move(mirrors), std::move(admission), budget));
  RpcTransportLimits limits;
  limits.budget = budget;
  limits.request_bytes = rpc_request_bytes;
  PB_TRY(start_rpc_server(*options.owned_rpc, rpc_dispatcher(std::move(context)), limits));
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
  // The WAL is copied into the database file on the checkpointer's own thread and connection, not
  // inside the commit of a block; a failed pass is reported and retried at the next wake.
  std::unique_ptr<db::Checkpointer> checkpointer;
  {
    auto guard = PB_TRY(bank->bank_lock.lock());
    checkpointer = PB_TRY_CTX(
        db::Checkpointer::start(start.database_path, bank->write_conn, db::CheckpointLimits{},
                                [](const Error& e) { print_error_line(fmt::format("checkpoint: {}", e.text())); }),
        "starting the WAL checkpointer");
  }

  // Clients may query and submit from here on; blocks are applied once run_voter takes the main
  // thread.
  PB_TRY_VOID(start_ledger_rpc(bank, start, options));

  // A reader of standard output that went away (the operator's agent restarting) must not end the
  // service: the block line is dropped and the voter keeps applying blocks.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks are written on the host's own thread, so the agreement goes on while one is synced.
  host.start_background_apply();
  run_voter(ledger_voter_config(options, start), host);
}

}  // namespace pb
