#pragma once
// The one place where the ledger's action routing table is assembled: every built-in program and
// account action whose handler exists is entered here, and the program runner is passed in by whoever
// owns the virtual machine. Every voter must assemble the same table, so nothing here depends on
// configuration.

#include "ledgerd/v1/exec_context.hpp"

namespace pb {

// The routing table with every handler this build carries and `run_program` as given. An entry
// without a handler stays empty, which the executor refuses with a rejection.
ActionRoutes ledger_action_routes(RunProgram run_program);

}  // namespace pb
