#pragma once
// Admission: whether a submitted transaction would be taken now, judged against the last
// committed ledger on the bank's read-only connection without changing it. The JSON-RPC
// broadcast answers clients from it, and the voter admits transactions to its mempool (and
// re-checks the queued ones after every block) through BankHost::check_tx.
//
// Signatures, the costly part, are verified before any connection is taken (filling the v1
// verified-transaction cache, or keeping the parsed Solana transfer, program call or storage
// envelope), so the lock is held only for the ledger reads; the answers are those of checking
// everything under the lock.

#include <string>
#include <utility>
#include <variant>

#include "agreement/shared_tx.hpp"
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
// is refused without it). Never writes: every check reads inside one read transaction that is
// rolled back, leaving the read connection in autocommit mode.
CheckOutcome check_transaction(Bank& bank, ByteView tx);

// The same check on a connection borrowed from `reads` (the JSON-RPC threads' pool), so that a
// client's submissions never wait for the voter's admission connection, nor it for them. A
// poisoned pool fails as a poisoned read lock does.
CheckOutcome check_transaction(Bank& bank, ReadPool& reads, ByteView tx);

// The voter's check (the run loop admitting a relayed transaction and re-checking its mempool
// after each block): the same answers as check_transaction, but the read lock's connection keeps
// one read transaction open from check to check as long as no commit has been made on the write
// connection since it began (Bank::commits), so a run of checks between two blocks costs one
// snapshot instead of one per statement. The host ends it before applying a block
// (Bank::end_read_snapshot). Meant for the thread that applies blocks.
CheckOutcome check_transaction_in_snapshot(Bank& bank, ByteView tx);
// The same for a queued transaction, whose id is the signature cache's key.
CheckOutcome check_transaction_in_snapshot(Bank& bank, const SharedTx& tx);

// The host's check_tx slot: check_transaction_in_snapshot, true only for Accepted; a rejection's
// text and a failure are dropped.
bool admission_check_tx(Bank& bank, const SharedTx& tx);

// The pure part of check_transaction that leaves something behind: verifies a v1 transaction of
// `network` and remembers it in the verified-transaction cache when it passes. No lock, no ledger;
// callable from any thread; the answer is not reported, since check_transaction stays the judge.
// Other kinds, and v1 transactions that do not decode or are for another network, cost a decode
// at most. The voter's connection readers call it on relayed transactions, so the run loop's
// check finds their signatures verified.
void prepare_transaction(const Hash32& network, ByteView tx);

}  // namespace pb
