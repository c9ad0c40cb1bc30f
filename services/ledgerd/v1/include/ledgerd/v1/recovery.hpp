#pragma once
// Recovery by guardians. An account names 1 to 8 other accounts as guardians, a threshold and a
// delay (`SetRecovery`). Once the threshold of guardians approve the same new key
// (`ApproveRecovery`), the recovery is agreed and a ready time fixed: the ledger clock of the
// agreeing approval plus the delay. From then on anyone may finish it (`FinishRecovery`), which
// replaces every key of the account by the agreed one. Until then the account may cancel the
// pending recovery (`CancelRecovery`) or replace its settings (`SetRecovery`, which drops it).
// None of the actions touches a balance, uses compute units or appends a change record.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "formats/v1_actions.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/v1/exec_context.hpp"

namespace pb {

inline constexpr uint32_t MIN_RECOVERY_DELAY = 86'400;     // one day
inline constexpr uint32_t MAX_RECOVERY_DELAY = 2'592'000;  // thirty days

// An account's guardian settings: guardians in the order the account gave them.
struct Recovery {
  std::vector<Key32> guardians;  // at most 8 as written by SetRecovery
  uint8_t threshold = 0;
  uint32_t delay = 0;  // seconds
  bool operator==(const Recovery&) const = default;
};

// The settings of `account`, or nothing. Writes nothing; any connection. A stored threshold
// outside u8, a delay outside u32 or guardians whose length is not a multiple of 32 is an
// internal error.
Result<std::optional<Recovery>> load_recovery(db::Connection& conn, const Key32& account);

// Drops the account's pending recovery, then replaces its settings (no guardians and threshold 0
// remove them). Rejections: "threshold must be 0 with no guardians", "guardians must be distinct
// and not the account itself", "threshold must be between 1 and the number of guardians", "delay
// must be between 1 and 30 days".
ExecOutcome execute_set_recovery(ExecContext& ctx, const std::vector<Key32>& guardians, uint8_t threshold,
                                 uint32_t delay);

// The transaction's account, as a guardian of `account`, approves giving it `new_key`. An approval
// for another key than the pending one starts afresh. Rejections: "the account has no recovery
// set", "not a guardian of the account".
ExecOutcome execute_approve_recovery(ExecContext& ctx, const Key32& account, const StoredKey& new_key);

// Drops the pending recovery of the transaction's account. Rejection: "no pending recovery".
ExecOutcome execute_cancel_recovery(ExecContext& ctx);

// Replaces every key of `account` by its agreed key; any account may send it. Rejections: "no
// recovery agreed for the account", "the recovery delay has not passed". A stored new key out of
// form is the internal error "invalid stored key".
ExecOutcome execute_finish_recovery(ExecContext& ctx, const Key32& account);

// The routing entries.
ExecOutcome set_recovery_action(ExecContext& ctx, const V1Action& action, uint32_t index);
ExecOutcome approve_recovery_action(ExecContext& ctx, const V1Action& action, uint32_t index);
ExecOutcome cancel_recovery_action(ExecContext& ctx, const V1Action& action, uint32_t index);
ExecOutcome finish_recovery_action(ExecContext& ctx, const V1Action& action, uint32_t index);

}  // namespace pb
