#pragma once
// The ledger's host of the voter node: the ten operations through which run_voter drives the bank,
// and the application of finalized blocks.
//
// A block is applied in one SQLite write transaction on the write connection ("BEGIN IMMEDIATE" ...
// "COMMIT"), in three phases that each take the bank lock once: execution (head checks, clock,
// leases, storage rounds, every transaction by its kind, recent blocks, commitments, application
// hash, head row), recording (agreement_blocks and agreement_txs) and commit. Only the thread that
// applies blocks takes the bank lock while a block is under way, so the transaction left open
// between phases is seen by no one else, and readers of the read-only connection see the ledger
// as of the last commit. A block that cannot be
// applied ends the process ("voterd: bank refused block H: ..."); a refused transaction is only a
// result.
//
// Applied in the background (start_background_apply), the phases run on the host's applier thread
// instead of the voter's: apply_block queues the block and returns, so the agreement goes on while
// the block is written and synced. The voter learns what is durable from durable_height and moves
// its delivered mark only that far, so a crash loses nothing the mark names; the blocks between
// the mark and the committed head are found again in the ledger's own stored blocks at the next
// start. For the same reason the voter writes its delivered mark behind its run loop. Every other
// operation that reads or writes the write connection first waits until the
// queue is empty, so it sees what it saw when blocks were applied in line; checkpoint records
// from other voters are queued behind the blocks instead.
//
// In the background a commit does not wait for the disk either: the write connection commits
// without forcing the write-ahead log, and a syncer thread forces it behind the applier (one
// sync for every commit that waited), while the applier goes on with the next block. A block is
// durable, and its line printed, only after that sync. Readers see a block once it is committed;
// a crash of the process loses nothing committed (the kernel holds it), and a power loss can take
// only blocks past the durable height, which are final blocks the voter delivers again (its
// mark never passes what is durable), so every answer given about them holds.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "agreement/block.hpp"
#include "agreement/certificate.hpp"
#include "common/bytes.hpp"
#include "common/output_line.hpp"
#include "common/result.hpp"
#include "ledgerd/bank/bank.hpp"
#include "ledgerd/engine/block_reply.hpp"
#include "platform/files.hpp"
#include "voter/host.hpp"

namespace pb {

// What execution hands to the recording and commit phases.
struct ExecutedBlock {
  Hash32 hash{};         // block_hash of the block
  BlockOutcome outcome;  // the saved one for a block delivered again at the saved height
  bool redelivered = false;
};

// The three phases of apply_block, each under the bank lock. A phase's error is the block's fatal
// error (its context texts are what the fatal line shows).
//
// Execution: opens the transaction (or continues one left open), checks the height against the
// head and runs the block; on any failure after the transaction is open it is rolled back (a
// failed "ROLLBACK" replaces the error with "rolling back failed block: ..."). `height` must fit a
// signed 64-bit integer.
Result<ExecutedBlock> execute_block(Bank& bank, uint64_t height, const Block& block);
// Recording: the block's agreement rows, inside the still open transaction.
Status record_block(Bank& bank, uint64_t height, const Block& block, const ExecutedBlock& executed,
                    const std::optional<Certificate>& certificate);
// Commit: "COMMIT" when the write connection has a transaction open.
Status commit_block(Bank& bank);

// The compact line printed after each committed block, without its line end:
// {"accepted":A,"app_hash":"hex","delivered_ms":D,"height":H,"time":T,"transactions":N}
// with A the results of code 0, the hash in lower-case hex, D the wall clock in Unix milliseconds
// (0 before 1970) and T the block's time as carried.
std::string block_log_line(uint64_t height, const Block& block, const BlockOutcome& outcome, uint64_t delivered_ms);
// The same line from its fields: the accepted count, the application hash, the block's time and
// its number of transactions.
std::string block_log_line(uint64_t height, size_t accepted, ByteView app_hash, uint64_t block_time,
                           size_t transactions, uint64_t delivered_ms);

// The results of code 0 among a block's.
size_t accepted_results(const BlockOutcome& outcome);

// The wall clock in Unix milliseconds, 0 when it reads before 1970.
uint64_t wall_clock_ms();

// The admission and proposal-screening slots (0 to 2), supplied by the admission code.
struct TxScreenSlots {
  std::function<std::vector<SharedTx>(std::span<const SharedTx>)> select_txs;
  std::function<bool(const std::vector<Bytes>&)> check_block_txs;
  std::function<bool(const SharedTx&)> check_tx;
  // Optional: the host's preparer of relayed transactions (see EngineHost::tx_preparer).
  TxPreparer prepare_tx;
};

// Writes one whole line (the text and a line end) and flushes it. The ledger's is
// print_output_line: the process's one writer of standard output, whose lines the operator's agent
// reads back from the log's tail.
using LinePrinter = std::function<void(std::string_view)>;

// Blocks queued for the applier thread before apply_block waits for room: enough to ride out a
// slow sync of the disk, few enough that the delivered mark stays close behind (each waiting block
// holds its transactions, at most 8 MiB).
inline constexpr size_t kApplyQueueBlocks = 4;
// Checkpoint records of other voters queued before store_checkpoint waits for room.
inline constexpr size_t kApplyQueueCheckpoints = 256;
// Blocks committed and waiting for their sync before the applier waits for room.
inline constexpr size_t kUnsyncedBlocks = 4;

class BankHost final : public EngineHost {
 public:
  // `applied_height` is the committed head height found at start-up (0 without a head row). Dies
  // when a slot or the printer is missing.
  BankHost(std::shared_ptr<Bank> bank, int64_t applied_height, TxScreenSlots screen,
           LinePrinter print_line = print_output_line);
  // Finishes every queued block and record before the applier thread ends.
  ~BankHost() override;
  BankHost(const BankHost&) = delete;
  BankHost& operator=(const BankHost&) = delete;

  // From here on blocks are applied on the host's own thread (see the file's comment). Once only,
  // before the first block.
  void start_background_apply();
  // Returns once every queued block and record is written and on disk (at once when applying in
  // line).
  void drain();

  std::vector<SharedTx> select_txs(std::span<const SharedTx> candidates) override;
  bool check_block_txs(const std::vector<Bytes>& txs) override;
  bool check_tx(const SharedTx& tx) override;
  // A height above 2^63 - 1 ends the process with "height overflow"; one at or below
  // applied_height returns without reading, writing or printing anything. Otherwise the block is
  // executed, recorded and committed, applied_height follows, and its BlockLogLine is printed; any
  // failure ends the process through voter_fatal with "bank refused block H: " and the error. In
  // the background the block is queued (applied_height follows at once, durable_height after the
  // commit), waiting while kApplyQueueBlocks are queued.
  void apply_block(uint64_t height, const Block& block, const std::optional<Certificate>& certificate) override;
  std::optional<RotationParams> rotation_params() override;
  std::optional<RotatedCommittee> committee_for_period(uint64_t period) override;
  std::vector<RotatedCommittee> stored_committees() override;
  std::vector<StoredBlock> blocks_after(uint64_t height, uint64_t limit, uint64_t max_bytes) override;
  CheckpointRoots checkpoint_roots(uint64_t height) override;
  void store_checkpoint(uint16_t voter, const CheckpointBytes& record) override;
  TxPreparer tx_preparer() override { return screen_.prepare_tx; }
  uint64_t durable_height() override { return durable_height_.load(std::memory_order_acquire); }
  // Every applied block is recorded with the ledger (blocks_after lists them).
  bool stores_delivered_blocks() const override { return true; }

  // The last height handed over (committed when applying in line, maybe still queued otherwise).
  int64_t applied_height() const { return applied_height_; }
  const std::shared_ptr<Bank>& bank() const { return bank_; }

 private:
  std::shared_ptr<Bank> bank_;
  int64_t applied_height_ = 0;
  TxScreenSlots screen_;
  LinePrinter print_line_;
  std::optional<RotationParams> rotation_;  // read once: the genesis does not change
  std::optional<bool> commitment_;          // the state commitment switch, once read

  struct BlockJob {
    uint64_t height;
    Block block;
    std::optional<Certificate> certificate;
  };
  struct CheckpointJob {
    uint16_t voter;
    CheckpointBytes record;
  };
  using Job = std::variant<BlockJob, CheckpointJob>;
  void apply_now(uint64_t height, const Block& block, const std::optional<Certificate>& certificate);
  void run(Job& job);
  void applier_loop();
  // Waits until the queue has room for one more job of the kind; takes and gives back `lock`.
  void wait_for_room(std::unique_lock<std::mutex>& lock, bool block);
  // Waits until every queued job is committed (not necessarily on disk): what the operations that
  // read the write connection need.
  void wait_applied();
  // A commit of the applier waiting for the sync that makes it durable: the block's height and
  // the line printed then (given the time), or neither for a checkpoint record.
  struct Unsynced {
    std::optional<uint64_t> height;
    std::function<std::string(uint64_t)> line;
  };
  // Queues a commit for the syncer, waiting while kUnsyncedBlocks wait.
  void await_sync(Unsynced commit);
  void syncer_loop();

  std::atomic<uint64_t> durable_height_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;  // a job was queued, taken or finished, or the host stops
  std::deque<Job> queue_;                  // only under queue_mutex_
  size_t queued_blocks_ = 0;               // only under queue_mutex_
  bool running_job_ = false;               // only under queue_mutex_
  bool stopping_ = false;                  // only under queue_mutex_
  std::thread applier_;                    // joinable once background apply started
  // The write-ahead log, forced to disk by the syncer thread after the applier's commits (which
  // then do not force it themselves); none when applying in line.
  std::optional<File> wal_;
  std::deque<Unsynced> unsynced_;  // only under queue_mutex_
  bool syncing_ = false;           // only under queue_mutex_
  bool sync_stopping_ = false;     // only under queue_mutex_
  std::thread syncer_;
};

}  // namespace pb
