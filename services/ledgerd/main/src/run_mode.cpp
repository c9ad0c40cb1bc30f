#include "ledgerd/main/run_mode.hpp"

#include "ledgerd/init/init_chain.hpp"
#include "ledgerd/main/data_dir.hpp"
#include "ledgerd/main/run_bank.hpp"
#include "ledgerd/schema/schema.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {

Result<uint64_t> read_head(db::Connection& read_conn, PoisonMutex& read_lock) {
  auto guard = PB_TRY(read_lock.lock());
  const auto head = PB_TRY(load_head(read_conn));
  return head ? head->height : 0;
}

Result<OpenedLedger> open_ledger(const Options& options, const LedgerStart& start) {
  PB_TRY_VOID(secure_bank_directory(options.home));
  File writer_lock = PB_TRY(lock_bank_directory(options.home));
  db::Connection write_conn = PB_TRY(db::Connection::open(start.database_path, db::OpenMode::ReadWrite));
  PB_TRY_VOID(create_ledger_schema(write_conn));
  // A directory that holds another chain's ledger is refused before anything of this genesis is
  // written into it.
  PB_TRY_VOID(check_head_genesis(write_conn, start.genesis.genesis_root));
  db::Connection read_conn = PB_TRY(db::Connection::open(start.database_path, db::OpenMode::ReadOnly));
  if (!options.owned_voter) return fail(std::string(kOwnedVoterRequired));

  // Nothing else runs yet; these locks stand in for the bank's own, which guard the same
  // connections once the bank is built.
  PoisonMutex bank_lock{std::string(kBankLockUnavailable)};
  PoisonMutex read_lock{std::string(kBankLockUnavailable)};
  // A head still at height 0 goes through the genesis load at every start; the load accepts its
  // own genesis again without writing, so an interrupted first start simply repeats it.
  if (PB_TRY(read_head(read_conn, read_lock)) == 0) {
    const InitChainRequest request = PB_TRY(build_init_chain(start.genesis));
    (void)PB_TRY(init_chain(start.genesis, write_conn, bank_lock, request));
  }
  const uint64_t applied_height = PB_TRY(read_head(read_conn, read_lock));
  return OpenedLedger{std::move(writer_lock), std::move(write_conn), std::move(read_conn), applied_height};
}

VoterConfig ledger_voter_config(const Options& options, const LedgerStart& start) {
  PB_CHECK(options.owned_voter && options.owned_peers && options.owned_key, "voter options checked before the bank");
  VoterConfig config;
  config.peers_path = *options.owned_peers;
  config.key_path = *options.owned_key;
  // Linux paths are bytes: the mark is kept exactly where `home` says, whatever its encoding.
  config.state_path = bank_file_path(options.home, kSignedMarkFileName);
  config.extra_allowed = options.owned_allow;
  config.timeout_ms = options.owned_timeout_ms;
  config.idle_ms = options.owned_idle_ms;
  config.gather_ms = options.owned_gather_ms;
  config.chain_id = start.engine_chain_id;
  config.own_id = *options.owned_voter;
  return config;
}

Status run_mode(const Options& options, const LedgerStart& start) {
  OpenedLedger ledger = PB_TRY(open_ledger(options, start));
  return run_bank(std::move(ledger), start, options);
}

}  // namespace pb
