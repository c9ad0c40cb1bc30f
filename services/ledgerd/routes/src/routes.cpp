#include "ledgerd/routes/routes.hpp"

#include <utility>

#include "ledgerd/builtins/bandwidth.hpp"
#include "ledgerd/builtins/escrow.hpp"

namespace pb {

ActionRoutes ledger_action_routes(RunProgram run_program) {
  ActionRoutes routes;
  routes.bandwidth = execute_bandwidth_instruction;
  routes.escrow = execute_escrow_instruction;
  routes.run_program = std::move(run_program);
  return routes;
}

}  // namespace pb
