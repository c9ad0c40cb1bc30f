#include "ledgerd/routes/routes.hpp"

#include <utility>

#include "ledgerd/builtins/bandwidth.hpp"
#include "ledgerd/builtins/escrow.hpp"
#include "ledgerd/builtins/stake.hpp"
#include "ledgerd/builtins/token.hpp"
#include "ledgerd/storage/storage_program.hpp"
#include "ledgerd/v1/handles.hpp"
#include "ledgerd/v1/keys.hpp"
#include "ledgerd/v1/recovery.hpp"

namespace pb {

ActionRoutes ledger_action_routes(RunProgram run_program) {
  ActionRoutes routes;
  routes.bandwidth = execute_bandwidth_instruction;
  routes.escrow = execute_escrow_instruction;
  routes.token = execute_token_instruction;
  routes.stake = execute_stake_instruction;
  routes.storage = execute_storage_instruction;
  routes.run_program = std::move(run_program);
  routes.handle = handle_action;
  routes.add_key = add_key_action;
  routes.remove_key = remove_key_action;
  routes.set_recovery = set_recovery_action;
  routes.approve_recovery = approve_recovery_action;
  routes.cancel_recovery = cancel_recovery_action;
  routes.finish_recovery = finish_recovery_action;
  return routes;
}

}  // namespace pb
