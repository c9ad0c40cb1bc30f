#include "ledgerd/bank/bank.hpp"

#include <utility>

namespace pb {

bool BlockExecutors::complete() const {
  return storage_clock_seconds && run_due_leases && settle_storage_rounds && execute_storage_request &&
         apply_program_call && routes.run_program;
}

Bank::Bank(GenesisConfig genesis_config, db::Connection write, db::Connection read, BlockExecutors block_executors)
    : genesis(std::move(genesis_config)),
      executors(std::move(block_executors)),
      write_conn(std::move(write)),
      read_conn(std::move(read)) {
  PB_CHECK(executors.complete(), "the bank was assembled without every block executor");
}

}  // namespace pb
