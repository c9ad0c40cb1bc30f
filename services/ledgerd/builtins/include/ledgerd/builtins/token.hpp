#pragma once
// The token program: user-created fungible tokens. Any account creates a token (paying one coin,
// burned), its issuer alone mints up to the fixed maximum, holders transfer and burn, and approve
// spenders who transfer on their behalf until an expiry second. State lives in the tables
// `tokens`, `token_balances` and `token_approvals`; every change is appended to the transaction's
// change log. It runs only while a block is applied, inside the transaction's savepoint, so a
// rejected transaction leaves none of its writes.

#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/v1/exec_context.hpp"

namespace pb {

// Taken from the issuer's balance and burned when a token is created: one coin.
inline constexpr uint64_t TOKEN_CREATION_FEE = 1'000'000'000;
// The longest an approval may run, in seconds (365 days).
inline constexpr uint64_t APPROVAL_MAX_PERIOD = 31'536'000;

// The totals of one token; the id, decimals, symbol and name are not needed by the rules.
struct TokenRow {
  Key32 issuer{};
  uint64_t max_supply = 0;
  uint64_t supply = 0;  // the sum of every balance of the token
  uint64_t minted = 0;  // everything ever minted; never decreases
  friend bool operator==(const TokenRow&, const TokenRow&) = default;
};

struct TokenApproval {
  uint64_t amount = 0;  // what the spender may still move; never 0 in a stored row
  uint64_t expiry = 0;  // ledger seconds, inclusive
  friend bool operator==(const TokenApproval&, const TokenApproval&) = default;
};

// Readers of the three tables. A stored number that does not parse, or an issuer that is not 32
// bytes ("stored issuer"), is an error like a database failure.
Result<std::optional<TokenRow>> load_token(db::Connection& conn, const Hash32& token);
// 0 when the account holds none.
Result<uint64_t> token_balance(db::Connection& conn, const Hash32& token, const Key32& account);
Result<std::optional<TokenApproval>> load_token_approval(db::Connection& conn, const Hash32& token, const Key32& owner,
                                                         const Key32& spender);

// The handler of the token program's calls. The executor has already refused a call with accounts
// and charged the call's units; this decodes the data ("invalid token instruction") and runs the
// instruction. It adds nothing to `touched` (the creation fee comes from the sender, who is always
// listed).
ExecOutcome execute_token_instruction(ExecContext& ctx, std::span<const CallAccount> accounts, ByteView data,
                                      uint32_t index);

}  // namespace pb
