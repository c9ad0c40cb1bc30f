#pragma once
// Further keys of an account. `AddKey` registers a key with a role (full, or spending with limits)
// or changes the role of a registered one; `RemoveKey` unregisters a key or switches the account's
// own key off for good (only a finished recovery to the own key turns it on again). Both act on
// the transaction's account and keep at least one key that acts in full. Key bytes are taken as
// given: a key is checked only when it signs.

#include "common/bytes.hpp"
#include "formats/v1_actions.hpp"
#include "ledgerd/v1/exec_context.hpp"

namespace pb {

// Registered keys one account may hold; its own key is not counted.
inline constexpr uint64_t MAX_ACCOUNT_KEYS = 16;

// The account a key signs as its own: an Ed25519 key is its own id, a passkey its passkey_address.
Key32 key_address(const StoredKey& key);

// Registers `key` with `role` (or re-roles it) and clears its spending record. Rejections: "the
// account's own key needs no registration", "too many keys" (a 17th key; a registered one may
// always change role), "the account would have no key that acts in full".
ExecOutcome execute_add_key(ExecContext& ctx, const StoredKey& key, const KeyRole& role);

// Unregisters a registered key (and its spending record) or switches the own key off. Rejections:
// "key not registered", "key already removed", "the account would have no key that acts in full".
ExecOutcome execute_remove_key(ExecContext& ctx, const StoredKey& key);

// The routing entries.
ExecOutcome add_key_action(ExecContext& ctx, const V1Action& action, uint32_t index);
ExecOutcome remove_key_action(ExecContext& ctx, const V1Action& action, uint32_t index);

}  // namespace pb
