#include "ledgerd/bank/bank.hpp"

#include <utility>

#include "ledgerd/routes/routes.hpp"

namespace pb {

bool BlockExecutors::complete() const {
  return storage_clock_seconds && run_due_leases && settle_storage_rounds && execute_storage_request &&
         apply_program_call && routes.run_program;
}

BlockExecutors ledger_block_executors(PendingExecutors pending) {
  BlockExecutors e;
  e.storage_clock_seconds = std::move(pending.storage_clock_seconds);
  e.run_due_leases = std::move(pending.run_due_leases);
  e.settle_storage_rounds = std::move(pending.settle_storage_rounds);
  e.execute_storage_request = std::move(pending.execute_storage_request);
  e.apply_program_call = std::move(pending.apply_program_call);
  e.routes = ledger_action_routes(std::move(pending.run_program));
  return e;
}

Bank::Bank(GenesisConfig genesis_config, db::Connection write, db::Connection read, BlockExecutors block_executors)
    : genesis(std::move(genesis_config)),
      executors(std::move(block_executors)),
      write_conn(std::move(write)),
      read_conn(std::move(read)) {
  PB_CHECK(executors.complete(), "the bank was assembled without every block executor");
}

}  // namespace pb
