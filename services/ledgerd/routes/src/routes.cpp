#include "ledgerd/routes/routes.hpp"

#include <utility>

#include "ledgerd/builtins/stake.hpp"
#include "ledgerd/builtins/token.hpp"

namespace pb {

ActionRoutes ledger_action_routes(RunProgram run_program) {
  ActionRoutes routes;
  routes.token = execute_token_instruction;
  routes.stake = execute_stake_instruction;
  routes.run_program = std::move(run_program);
  return routes;
}

}  // namespace pb
