#pragma once
// The v1 transaction check: whether the current ledger admits a decoded transaction. The same
// rules run at admission (Check mode, on the read-only connection, with the whole block budget and
// the persisted ledger clock) and at delivery (Deliver mode, on the block's connection, with the
// budget the block has left). The first failing rule decides the rejection text; the check writes
// nothing. Every voter must reach the same answer for the same ledger and bytes.

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "formats/v1_transaction.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/v1/outcome.hpp"
#include "ledgerd/v1/rows.hpp"

namespace pb {

inline constexpr uint64_t MAX_TX_COMPUTE = 1'400'000;
inline constexpr uint64_t SEQUENCE_WINDOW = 1'024;
inline constexpr uint64_t BLOCK_COMPUTE_BUDGET = 48'000'000;
inline constexpr uint64_t SECONDS_PER_SPENDING_DAY = 86'400;

enum class CheckMode { Deliver, Check };
// What the caller already found of the transaction's authorizations (for the very bytes it passes):
// the check then does not verify them again, and answers at the same step as if it had.
enum class Signatures { unchecked, verified, invalid };

// One role per authorization, in signer order (the account, then the sponsor).
using SignerRoles = std::vector<KeyRole>;

// What a spending key's transaction leaves in `spending`: the day, the key's stored form and the
// day's total including this transaction.
struct SpendingRow {
  uint64_t day = 0;
  StoredKey key;
  uint64_t spent = 0;
  bool operator==(const SpendingRow&) const = default;
};

// The stored form of the key an authorization signs with (kind 0 Ed25519, kind 1 passkey).
StoredKey authorization_key(const Authorization& auth);

// The role of each authorization: own keys are Full unless removed; registered keys as stored.
// A spending key may not sponsor, and may sign only transactions made of transfers.
Checked<SignerRoles> resolve_signer_roles(db::Connection& conn, const V1Transaction& tx);
// The same, with the removal of own keys read through `rows`.
Checked<SignerRoles> resolve_signer_roles(db::Connection& conn, V1Rows& rows, const V1Transaction& tx);

// The limits of the first signer's spending key against the transaction's transfers and what the
// key already spent today (`time` in ledger seconds). Rejections in the order: "spending key
// missing", "recipient not allowed for this spending key" and per-transaction overflow (inside the
// walk over the transfers), "spending key expired", "over the per-transaction limit", "over the
// daily limit".
Checked<SpendingRow> check_spending_limits(db::Connection& conn, const V1Transaction& tx, const SpendingLimits& limits,
                                           uint64_t time);

// The whole check. `raw` are the bytes `tx` was decoded from (the signature cache's key); `time`
// the ledger clock in seconds; `budget` the compute units the block can still give.
ExecOutcome check_v1_transaction(db::Connection& conn, const Hash32& network, ByteView raw, const V1Transaction& tx,
                                 uint64_t time, uint64_t budget, CheckMode mode);
// The same, with the lane and the payer's account read through `rows` and the fee per signature
// from `fees` (the block's, or the admission snapshot's); the key tables are read on `conn`.
ExecOutcome check_v1_transaction(db::Connection& conn, V1Rows& rows, BlockFeeParams& fees, const Hash32& network,
                                 ByteView raw, const V1Transaction& tx, uint64_t time, uint64_t budget, CheckMode mode,
                                 Signatures signatures = Signatures::unchecked);

}  // namespace pb
