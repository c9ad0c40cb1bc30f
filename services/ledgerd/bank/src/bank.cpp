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
      read_conn(std::move(read)),
      reads(read_conn.file_path(), kReadPoolConnections, std::string(kBankLockUnavailable)) {
  PB_CHECK(executors.complete(), "the bank was assembled without every block executor");
  // Called inside SQLite on the committing thread just before the commit completes. The voter
  // checks on that same thread, so its next check always finds the commit done; a checking thread
  // racing a commit on another thread could begin its snapshot just before the commit lands and
  // keep it until the next one.
  sqlite3_commit_hook(
      write_conn.handle(),
      [](void* bank) {
        static_cast<Bank*>(bank)->commits.fetch_add(1, std::memory_order_relaxed);
        return 0;
      },
      this);
}

Bank::~Bank() { sqlite3_commit_hook(write_conn.handle(), nullptr, nullptr); }

void Bank::end_read_snapshot() {
  auto guard = read_lock.lock();
  if (!guard) return;
  if (read_conn.in_transaction()) (void)read_conn.execute_batch("ROLLBACK");
}

}  // namespace pb
