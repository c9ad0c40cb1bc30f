#pragma once
// Admission: whether a submitted transaction would be taken now, judged against the last
// committed ledger on the bank's read-only connection without changing it. The JSON-RPC
// broadcast answers clients from it, and the voter admits transactions to its mempool (and
// re-checks the queued ones after every block) through BankHost::check_tx.
//
// Signatures, the costly part, are verified before the read lock is taken (filling the v1
// verified-transaction cache, or keeping the parsed Solana transfer, program call or storage
// envelope), so the lock is held only for the ledger reads; the answers are those of checking
// everything under the lock.

#include <string>
#include <utility>
#include <variant>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/bank/bank.hpp"

namespace pb {

// The compute budget a v1 transaction is checked against: one whole block's.
inline constexpr uint64_t ADMISSION_COMPUTE_BUDGET = BLOCK_COMPUTE_BUDGET;

// Accepted; Rejected with the reason the client reads; or Failed: the check itself could not be
// made (a poisoned read lock, an SQL failure, an internal error of a called check).
class CheckOutcome {
 public:
  static CheckOutcome accepted() { return CheckOutcome(std::monostate{}); }
  static CheckOutcome rejected(std::string text) { return CheckOutcome(Rejected{std::move(text)}); }
  static CheckOutcome failed(Error error) { return CheckOutcome(std::move(error)); }

  bool is_accepted() const { return std::holds_alternative<std::monostate>(value_); }
  // The reason, or null when not rejected.
  const std::string* rejection() const {
    const auto* r = std::get_if<Rejected>(&value_);
    return r ? &r->message : nullptr;
  }
  // The error, or null when the check did not fail.
  const Error* failure() const { return std::get_if<Error>(&value_); }

 private:
  explicit CheckOutcome(std::variant<std::monostate, Rejected, Error> v) : value_(std::move(v)) {}
  std::variant<std::monostate, Rejected, Error> value_;
};

// Callable from any thread; takes and releases the bank's read lock itself (a Retired transaction
// is refused without it). Never writes: a storage request is dry-run inside a read transaction
// that is rolled back, leaving the read connection in autocommit mode.
CheckOutcome check_transaction(Bank& bank, ByteView tx);

// The host's check_tx slot: true only for Accepted; a rejection's text and a failure are dropped.
bool admission_check_tx(Bank& bank, ByteView tx);

}  // namespace pb
