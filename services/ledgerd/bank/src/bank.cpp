#include "ledgerd/bank/bank.hpp"

#include <utility>

#include "ledgerd/programs/program_call.hpp"
#include "ledgerd/programs/run_program.hpp"
#include "ledgerd/routes/routes.hpp"

namespace pb {

bool BlockExecutors::complete() const { return apply_program_call && routes.run_program; }

BlockExecutors ledger_block_executors() {
  BlockExecutors e;
  e.apply_program_call = apply_program_call;
  e.routes = ledger_action_routes(program_runner());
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
