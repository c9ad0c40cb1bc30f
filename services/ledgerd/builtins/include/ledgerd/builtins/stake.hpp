#pragma once
// The stake program: candidates for committee seats register with a voting key, a payout account
// and a network address, bond funds up to the seat bond, unbond them and claim them back after a
// delay; the genesis approvers approve and unapprove candidates. All bonded and unbonding funds lie
// in the account `stake_program_id`. It runs only while a block is applied, inside the
// transaction's savepoint; committee rotation reads the registry it keeps.

#include <span>

#include "common/bytes.hpp"
#include "ledgerd/v1/exec_context.hpp"

namespace pb {

// Seconds from the last Unbond to the earliest Claim of the whole unbonding sum (7 days).
inline constexpr uint64_t UNBONDING_DELAY = 604'800;

// The handler of the stake program's calls. The executor has already refused a call with accounts
// and charged the call's units. Data that does not decode is rejected ("invalid stake
// instruction") without touching anything; otherwise the program account joins `touched`, also when
// the instruction is then rejected. A Bond that would exceed the seat bond is a rejection whatever
// the amount, never an internal error; so is a credit past 2^64 − 1 ("pool overflow" for a Bond
// into the program's account, "recipient balance overflow" for a Claim).
ExecOutcome execute_stake_instruction(ExecContext& ctx, std::span<const CallAccount> accounts, ByteView data,
                                      uint32_t index);

}  // namespace pb
