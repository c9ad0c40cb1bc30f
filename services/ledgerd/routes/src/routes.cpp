#include "ledgerd/routes/routes.hpp"

#include <utility>

#include "ledgerd/storage/storage_program.hpp"

namespace pb {

ActionRoutes ledger_action_routes(RunProgram run_program) {
  ActionRoutes routes;
  routes.storage = execute_storage_instruction;
  routes.run_program = std::move(run_program);
  return routes;
}

}  // namespace pb
