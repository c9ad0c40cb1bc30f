#include "ledgerd/routes/routes.hpp"

#include <utility>

namespace pb {

ActionRoutes ledger_action_routes(RunProgram run_program) {
  ActionRoutes routes;
  routes.run_program = std::move(run_program);
  return routes;
}

}  // namespace pb
