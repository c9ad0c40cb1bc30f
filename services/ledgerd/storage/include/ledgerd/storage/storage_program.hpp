#pragma once
// The storage program: a built-in handler of the v1 action executor. Providers lock a deposit,
// owners open deals and prepay their whole rent, providers accept them and prove every round they
// serve by answering 16 chunk challenges drawn from the round's seed, and a completed proof pays the
// round's rent. All of the program's money (deposits and unpaid rent) sits in the ordinary account
// `storage_program_id()`; the handler moves money only between that account and the sender.
//
// It runs only while a finalized block is applied: on the block's write connection, inside the
// transaction's savepoint "v1_actions", on the main thread. A rejection undoes the transaction's
// actions (the executor's job); an internal error must roll the whole block back. A credit past
// 2^64 − 1 is the sender's rejection, never an internal error: "pool overflow" (into the program's
// account) or "recipient balance overflow" (rent refunds, withdrawals, proven rent).
//
// Change records appended to the transaction's log (tag byte, then fields, integers big-endian):
// R provider, deposit | O id, owner, provider, root, size u32, class u8, price, rounds u32 |
// A id, start | P provider, round, rent | C id, round | W provider, deposit.

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "formats/builtins.hpp"
#include "ledgerd/v1/exec_context.hpp"

namespace pb {

// The routed entry (a BuiltinHandler). The executor has already refused a call with accounts and
// charged the 2,000 units of a built-in call, so `accounts` is empty here. Adds the program's id to
// `touched` once the data decodes, also when the instruction is then rejected. `index` is the
// action's position in the transaction (it names the deal an OpenDeal creates).
ExecOutcome execute_storage_instruction(ExecContext& ctx, std::span<const CallAccount> accounts, ByteView data,
                                        uint32_t index);

// One `Prove` of `provider` during round `current` for round `proof_round`. The 16 challenges of a
// round may be answered across several Prove instructions of one transaction: `ctx.pending_proof`
// carries the count so far (and challenge numbers in messages count across them). Only the
// sixteenth answer writes anything: the proven row, the rent from the pool to the provider, and
// record P. A transaction that ends with a proof still pending is failed by the executor.
ExecOutcome prove_storage_round(ExecContext& ctx, const Key32& provider, int64_t current, uint64_t proof_round,
                                std::span<const ProofOpening> openings);

}  // namespace pb
