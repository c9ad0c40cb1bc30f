#pragma once
// What the actions of one v1 transaction run with: the ExecContext (its connection, transaction,
// compute account, touched accounts, change log, burn and pending storage proof), the program runner
// they reach for deployed programs, and the routing table through which the executor hands calls
// of the built-in programs and the account actions to their handlers.
//
// The routing table is filled by whoever assembles the ledger (the block engine), so that the
// handlers can live in libraries above this one. An empty entry is refused with a rejection, never a
// crash; a ledger network runs only with every entry filled, so that refusal never becomes a
// committed result.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "formats/v1_transaction.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/v1/outcome.hpp"
#include "ledgerd/v1/rows.hpp"

namespace pb {

// A storage `Prove` that answered only part of its round's challenges; the transaction fails unless
// a later `Prove` completes it.
struct PendingProof {
  bool active = false;
  uint64_t round = 0;
  uint8_t answered = 0;
  bool operator==(const PendingProof&) const = default;
};

struct ExecContext {
  db::Connection& connection;  // the block's write connection, inside the savepoint of the actions
  const V1Transaction& tx;     // its account is the sender of every action
  Hash32 tx_hash{};            // v1_tx_hash of tx
  uint64_t time = 0;           // the block's ledger clock, seconds
  uint64_t compute_limit = 0;
  uint64_t compute_used = 0;  // every unit charged; may pass the limit only by a built-in call's units
  // Ids whose balances the transaction's result record reports; starts with the account and the
  // payer. At most a few entries per action (program runs add what they wrote, at most a few dozen).
  std::vector<Key32> touched;
  // Records the built-in programs append (tag byte, then fields, no framing); hashed only when all
  // actions succeed. Bounded by the actions' own bounds: 16 actions of small fixed-size records.
  Bytes change_log;
  uint64_t burn = 0;  // base units the actions destroy when they all succeed
  PendingProof pending_proof;
  // Where transfers read and write balances; the connection when none. The applier sets it only
  // for a transaction made of transfers alone, whose rows the block keeps in memory.
  V1Rows* rows = nullptr;
};

// Appends one change record: the tag byte, then each piece in order.
void append_change_record(ExecContext& ctx, uint8_t tag, std::initializer_list<ByteView> pieces);

// What a program run is asked to do.
struct ProgramRequest {
  struct Call {
    Key32 program{};
    std::vector<std::pair<Key32, uint8_t>> accounts;  // key and writable flag, in the call's order
    Bytes data;
  };
  struct Deploy {
    Bytes code;
    Key32 address{};
  };
  std::variant<Call, Deploy> value;
};

// What a program run reports when no internal error occurred.
struct ProgramOutcome {
  std::string message;         // the failure text when status is not 0
  uint32_t status = 0;         // 0 success
  uint64_t used = 0;           // compute units, never above the budget
  std::vector<Key32> written;  // accounts the run created or changed, ascending; empty after a failure
};

// The program runner: (write connection, signer, request, budget) → outcome or internal error.
using RunProgram =
    std::function<Result<ProgramOutcome>(db::Connection&, const Key32&, const ProgramRequest&, uint64_t)>;

// A built-in program's handler: decodes the call data and runs the instruction. It is reached after
// the executor has refused a call with accounts and charged the call's 2,000 units. Handlers of the
// storage, bandwidth, escrow and stake programs add their program id to `touched` once the data
// decodes, also when they then reject.
using BuiltinHandler =
    std::function<ExecOutcome(ExecContext&, std::span<const CallAccount> accounts, ByteView data, uint32_t index)>;

// A handler of an account action (handles, keys, recovery): the action and its index.
using AccountActionHandler = std::function<ExecOutcome(ExecContext&, const V1Action&, uint32_t index)>;

struct ActionRoutes {
  BuiltinHandler token, storage, bandwidth, escrow, stake;
  AccountActionHandler handle, add_key, remove_key, set_recovery, approve_recovery, cancel_recovery, finish_recovery;
  RunProgram run_program;
};

}  // namespace pb
