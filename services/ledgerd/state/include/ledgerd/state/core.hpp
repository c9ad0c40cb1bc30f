#pragma once
// The ledger's core tables (head, accounts, bonds) and the accessors through which everything else
// reads and writes them. store_account is the only writer of balances and nonces, and it marks
// every account it writes in the connection's TEMP set of changed accounts, which the block's
// state commitment consumes.
//
// The accessors keep no state and take no lock: they run under whatever guards the caller's
// connection. Database errors come back with SQLite's text and the statement as context.

#include <optional>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/state/values.hpp"

namespace pb {

// Creates the core tables idempotently (with the write connection's journal pragmas first) and
// adds the program columns `owner` and `data` to an older `accounts` table that lacks them,
// keeping its rows.
Status create_core_schema(db::Connection& conn);

struct AccountState {
  uint64_t balance = 0;
  uint64_t nonce = 0;
  friend bool operator==(const AccountState&, const AccountState&) = default;
};

struct HeadRow {
  uint64_t height = 0;
  Bytes root;  // the application hash after that height; any stored length is returned
};

struct Bond {
  Bytes public_key;  // the validator's Ed25519 key as stored
  uint64_t bond = 0;
};

// The head row, or nothing in a database that has none yet.
Result<std::optional<HeadRow>> load_head(db::Connection& conn);

// Succeeds when there is no head row or its `genesis` is exactly `expected`; otherwise fails with
// "bank belongs to a different genesis".
Status check_head_genesis(db::Connection& conn, const Hash32& expected);

// An account's balance and nonce, read canonically; nothing when the account has no row.
Result<std::optional<AccountState>> load_account(db::Connection& conn, const Key32& id);

// Writes balance and nonce (creating the row; `owner` and `data` are left as they are) and marks
// the account changed in temp.dirty_accounts, creating that TEMP table if the connection lacks it.
// A (0, 0) account keeps its row.
Status store_account(db::Connection& conn, const Key32& id, uint64_t balance, uint64_t nonce);

// The chain totals (supply, burned) from the head row; fails when there is no head row.
struct SupplyTotals {
  uint128 supply = 0;
  uint128 burned = 0;
};
Result<SupplyTotals> load_supply(db::Connection& conn);

// Moves `amount` from the supply to the burned total. "supply underflow" or "burn overflow" (a
// broken invariant: the supply is the sum of the balances) with the totals unchanged.
Status burn_from_supply(SupplyTotals& totals, uint128 amount);

// The part of `amount` that a balance of `balance` can take below 2^64; the rest is burned from
// `totals` (burn_from_supply's errors). The one rule for every payment that no transaction can be
// refused for.
Result<uint64_t> fitting_credit(uint64_t balance, uint64_t amount, SupplyTotals& totals);

// For payouts that no transaction can be refused for (the proposer's fee share, the per-block
// storage passes): credits as much of `amount` as the account's balance can take below 2^64 and
// burns the rest from `totals`, so that the supply still equals the sum of the balances. The
// account is written (created when absent) with its nonce unchanged. Returns the part burned, 0
// whenever the whole amount fits.
Result<uint64_t> credit_or_burn(db::Connection& conn, const Key32& id, uint64_t amount, SupplyTotals& totals);

// The bond stored under a 20-byte bond address, or nothing.
Result<std::optional<Bond>> load_bond(db::Connection& conn, ByteView address);

}  // namespace pb
