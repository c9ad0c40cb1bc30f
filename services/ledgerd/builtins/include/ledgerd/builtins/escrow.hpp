#pragma once
// The escrow program: a payment held between a buyer and a merchant. The buyer opens an escrow
// for one of its orders, naming the merchant, an app (a third account that may decide either way)
// and a timeout; the amount moves into the program's own account (`escrow_program_id`). The buyer
// or the app releases it to the merchant, the merchant or the app refunds the buyer, and after
// the deadline anyone may settle an escrow still open, paying the buyer back. An escrow leaves
// the open state exactly once, and its row is kept so its id can never be opened again. The
// program's account always holds at least the amounts of all open escrows.
//
// Runs only while a block is applied, on the write connection inside the savepoint of the
// transaction's actions; a rejection is undone by that savepoint, not here.

#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "formats/v1_actions.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/v1/exec_context.hpp"
#include "ledgerd/v1/outcome.hpp"

namespace pb {

inline constexpr uint32_t ESCROW_MIN_TIMEOUT = 60;          // seconds
inline constexpr uint32_t ESCROW_MAX_TIMEOUT = 31'536'000;  // 365 days

enum class EscrowState : int64_t { Open = 0, Released = 1, Refunded = 2, Expired = 3 };

// An escrow row as `load_escrow` reads it.
struct Escrow {
  Key32 buyer{};
  Key32 merchant{};
  Key32 app{};
  uint64_t amount = 0;
  int64_t deadline = 0;  // ledger seconds; settling works from deadline + 1
  int64_t state = 0;     // an EscrowState; anything but Open counts as settled
  bool operator==(const Escrow&) const = default;
};

// The escrow stored under `id`, or nothing. Internal errors: "stored buyer", "stored merchant",
// "stored app" (a blob that is not 32 bytes), an amount that does not read back, database errors.
Result<std::optional<Escrow>> load_escrow(db::Connection& conn, const Hash32& id);

// Pays an escrow that is still open back to its buyer and marks it expired at the context's time,
// with its record and touched account. Does not look at the deadline: the caller has. Rejections:
// "no such escrow", "the escrow is already settled", "recipient balance overflow".
ExecOutcome settle_expired_escrow(ExecContext& ctx, const Hash32& id);

// Runs one escrow-program call. The executor has already refused a call with accounts and charged
// its units; the account list is checked again only so that no other caller can slip one through.
// Data that does not decode is rejected "invalid escrow instruction"; once it decodes, the
// program's account joins `touched` whatever follows. A credit past 2^64 − 1 is a rejection:
// "pool overflow" (the program's account), "recipient balance overflow" (the account paid).
// Internal errors: "escrow pool short", those of load_escrow, database errors.
ExecOutcome execute_escrow_instruction(ExecContext& ctx, std::span<const CallAccount> accounts, ByteView data,
                                       uint32_t index);

}  // namespace pb
