#pragma once
// The bank: the ledger's shared state, created once at start-up and shared (reference-counted) by
// the voter's host and every JSON-RPC connection thread for the life of the process. It holds the
// validated genesis, the two connections with their locks, and the block's executors that live in
// libraries this one cannot name.
//
// Locks: the bank lock guards the read-write connection and is taken by the start-up and by the
// host's operations (on its applier thread, or on the main thread once the applier is idle); the read lock guards the
// read-only connection that the voter's admission checks use (in practice only the main thread takes it, so it never
// waits). The JSON-RPC threads read through a pool of read-only connections of their own (`reads`), so no request can
// hold anything the voter's run loop needs. No code path holds the bank lock together with the read lock or a pooled
// connection. A lock whose holder failed while holding it refuses every later user with "bank lock unavailable".

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/block_reply.hpp"
#include "ledgerd/engine/effects_hasher.hpp"
#include "ledgerd/engine/poison_mutex.hpp"
#include "ledgerd/engine/read_pool.hpp"
#include "ledgerd/genesis/genesis.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/v1/check.hpp"  // BLOCK_COMPUTE_BUDGET, shared by the v1 and "ZPC1" transactions of a block
#include "ledgerd/v1/exec_context.hpp"

namespace pb {

// The per-block cap on transactions: 3,000, or 32,768 with the "short-blocks" payment profile.
inline constexpr size_t BLOCK_TX_CAP = 3'000;
inline constexpr size_t LARGE_BLOCK_TX_CAP = 32'768;

// The executors a block reaches through a table rather than by a direct call: the v1 action routes
// (assembled in one place above every handler library, the program runner included) and the
// program-call executor; a test may replace one to make it fail. Each runs on the write connection
// inside the block's transaction; every error it returns is internal and refuses the whole block.
// Every voter must assemble the same executors (ledger_block_executors).
struct BlockExecutors {
  // A "ZPC1" program call: (connection, network, transaction, totals, remaining block budget,
  // hasher) -> (code, log) or an internal error.
  std::function<Result<TxResult>(db::Connection&, const Hash32&, ByteView, SupplyTotals&, uint64_t&, EffectsHasher&)>
      apply_program_call;
  // The action routing table of v1 transactions.
  ActionRoutes routes;

  // Whether every step is there; a bank is never built with one missing.
  bool complete() const;
};

// The ledger's executors: the action routing table with every built-in handler and the program
// runner, and the program-call executor. Nothing in it depends on configuration.
BlockExecutors ledger_block_executors();

// What the voter's checks read within one snapshot of the admission connection that cannot change
// until the next commit: the rows of v1 checks, the fee parameters and the ledger clock. Only under
// the read lock; forgotten whenever a new snapshot begins.
struct AdmissionSnapshot {
  explicit AdmissionSnapshot(db::Connection& conn) : rows(conn), fees(conn) {}
  CachedRows rows;
  BlockFeeParams fees;
  std::optional<uint64_t> clock;
  void forget() {
    rows.clear();
    fees.forget();
    clock.reset();
  }
};

struct Bank {
  // Dies (an assembly fault, not a runtime condition) when an executor is missing.
  Bank(GenesisConfig genesis, db::Connection write_conn, db::Connection read_conn, BlockExecutors executors);
  ~Bank();
  Bank(const Bank&) = delete;
  Bank& operator=(const Bank&) = delete;

  const GenesisConfig genesis;  // network id, large-blocks flag, rotation parameters
  const BlockExecutors executors;
  PoisonMutex bank_lock{std::string(kBankLockUnavailable)};
  db::Connection write_conn;  // state.sqlite3 read-write; only under bank_lock
  PoisonMutex read_lock{std::string(kBankLockUnavailable)};
  db::Connection read_conn;  // state.sqlite3 read-only; only under read_lock
  // The JSON-RPC threads' own read-only connections to the same file.
  ReadPool reads;

  // Bumped by every commit on the write connection (a commit hook): the admission connection keeps
  // one read transaction open while this stays the same, and starts a new one when it moved.
  std::atomic<uint64_t> commits{0};
  // The generation the admission connection's open read transaction was begun at; only under
  // read_lock.
  uint64_t snapshot_commits = 0;
  AdmissionSnapshot admission_snapshot{read_conn};

  // Ends the admission connection's read transaction, if one is open, so that a block applied
  // next is not held back from the file by an old snapshot. Takes the read lock (only the main
  // thread uses it, so it never waits); does nothing when the lock is poisoned.
  void end_read_snapshot();

  // The transaction cap of this chain's blocks.
  size_t block_tx_cap() const { return genesis.short_blocks() ? LARGE_BLOCK_TX_CAP : BLOCK_TX_CAP; }
};

}  // namespace pb
