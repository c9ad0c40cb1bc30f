#pragma once
// The action executor: runs the actions of a v1 transaction that passed the check and was charged,
// inside the savepoint its applier opened, stopping at the first rejection. Transfers and the
// compute charge of built-in calls are carried out here; calls of built-in programs and the account
// actions go through the routing table; deployed programs and deploys go to the program runner.

#include "ledgerd/v1/exec_context.hpp"

namespace pb {

// Units charged for every call of a built-in program, before its handler runs.
inline constexpr uint64_t BUILTIN_CALL_UNITS = 2'000;

// With a spending role, first writes the key's spending row (a rejection of the limits here is the
// internal error "spending limits changed: {text}"), then runs the actions in order. A rejected
// action ends the run with "action {i}: {message}"; after all actions an unfinished storage proof
// is rejected with "a storage proof must answer every challenge of its round".
ExecOutcome execute_actions(ExecContext& ctx, const KeyRole& role, const ActionRoutes& routes);

// One program request with the units the transaction has left as budget; the units used count and
// the accounts the run wrote join `touched` whatever the status; a status other than 0 rejects with
// the run's message.
ExecOutcome run_program_action(ExecContext& ctx, const ProgramRequest& request, const ActionRoutes& routes);

}  // namespace pb
