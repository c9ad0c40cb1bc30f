#include "ledgerd/bank/bank_host.hpp"

#include <limits>
#include <utility>

#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/engine/block_sync.hpp"
#include "ledgerd/engine/checkpoint_store.hpp"
#include "ledgerd/engine/rotation.hpp"
#include "platform/console.hpp"

namespace pb {

BankHost::BankHost(std::shared_ptr<Bank> bank, int64_t applied_height, TxScreenSlots screen, LinePrinter print_line)
    : bank_(std::move(bank)),
      applied_height_(applied_height),
      screen_(std::move(screen)),
      print_line_(std::move(print_line)),
      rotation_(pb::rotation_params(bank_->genesis.genesis().stake)),
      durable_height_(applied_height < 0 ? 0 : static_cast<uint64_t>(applied_height)) {
  PB_CHECK(bank_ != nullptr, "a bank host needs a bank");
  PB_CHECK(screen_.select_txs && screen_.check_block_txs && screen_.check_tx, "a bank host needs its screen");
  PB_CHECK(print_line_ != nullptr, "a bank host needs its line printer");
}

std::vector<SharedTx> BankHost::select_txs(std::span<const SharedTx> candidates) {
  return screen_.select_txs(candidates);
}

bool BankHost::check_block_txs(const std::vector<Bytes>& txs) { return screen_.check_block_txs(txs); }

bool BankHost::check_tx(const SharedTx& tx) { return screen_.check_tx(tx); }

BankHost::~BankHost() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  if (applier_.joinable()) applier_.join();
  // After the applier: its last commits are synced and printed before the syncer ends.
  {
    std::lock_guard lock(queue_mutex_);
    sync_stopping_ = true;
  }
  queue_changed_.notify_all();
  if (syncer_.joinable()) syncer_.join();
}

void BankHost::start_background_apply() {
  PB_CHECK(!applier_.joinable(), "background apply started twice");
  // The commit of a block need not wait for the disk: a thread of its own forces the write-ahead
  // log to disk behind the applier, which meanwhile executes the next block, and only then is the
  // block durable (durable_height, the block's line). A sync that fails ends the process, as a
  // failed commit does. A ledger without a file of its own keeps forcing each commit.
  if (const std::string path = bank_->write_conn.file_path(); !path.empty()) {
    auto wal = open_for_reading(path + "-wal");
    if (wal && bank_->write_conn.execute_batch("PRAGMA synchronous=NORMAL")) {
      wal_ = std::move(*wal);
      syncer_ = std::thread([this] { syncer_loop(); });
    }
  }
  applier_ = std::thread([this] { applier_loop(); });
}

void BankHost::drain() {
  std::unique_lock lock(queue_mutex_);
  queue_changed_.wait(lock, [this] { return queue_.empty() && !running_job_ && unsynced_.empty() && !syncing_; });
}

void BankHost::wait_applied() {
  std::unique_lock lock(queue_mutex_);
  queue_changed_.wait(lock, [this] { return queue_.empty() && !running_job_; });
}

void BankHost::await_sync(Unsynced commit) {
  std::unique_lock lock(queue_mutex_);
  queue_changed_.wait(lock, [this] { return unsynced_.size() < kUnsyncedBlocks; });
  unsynced_.push_back(std::move(commit));
  queue_changed_.notify_all();
}

void BankHost::syncer_loop() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_changed_.wait(lock, [this] { return sync_stopping_ || !unsynced_.empty(); });
    if (unsynced_.empty()) return;
    // One sync makes every commit before it durable, however many waited.
    std::deque<Unsynced> batch;
    batch.swap(unsynced_);
    syncing_ = true;
    queue_changed_.notify_all();
    lock.unlock();
    if (auto synced = wal_->sync(); !synced) {
      const uint64_t height = batch.front().height.value_or(durable_height_.load());
      voter_fatal("bank refused block " + std::to_string(height) + ": " +
                  synced.error().context("forcing the write-ahead log to disk").text());
    }
    for (const Unsynced& u : batch) {
      if (!u.height) continue;
      durable_height_.store(*u.height, std::memory_order_release);
      print_line_(u.line(wall_clock_ms()));
    }
    lock.lock();
    syncing_ = false;
    queue_changed_.notify_all();
  }
}

void BankHost::wait_for_room(std::unique_lock<std::mutex>& lock, bool block) {
  queue_changed_.wait(lock, [&] {
    return block ? queued_blocks_ < kApplyQueueBlocks : queue_.size() - queued_blocks_ < kApplyQueueCheckpoints;
  });
}

void BankHost::applier_loop() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping still finishes the queue: every block handed over is written.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    running_job_ = true;
    lock.unlock();
    run(job);
    lock.lock();
    running_job_ = false;
    if (std::holds_alternative<BlockJob>(job)) --queued_blocks_;
    queue_changed_.notify_all();
  }
}

void BankHost::run(Job& job) {
  if (auto* b = std::get_if<BlockJob>(&job)) {
    apply_now(b->height, b->block, b->certificate);
  } else {
    auto& c = std::get<CheckpointJob>(job);
    pb::store_checkpoint(bank_->bank_lock, bank_->write_conn, c.voter, ByteView(c.record));
    if (wal_) await_sync(Unsynced{});
  }
  // The commit hook counts a commit before it lands; the voter's checks on the run loop could
  // begin a snapshot in between and keep the old ledger under the new count. Counting again once
  // the commit returned makes their next check begin afresh.
  bank_->commits.fetch_add(1, std::memory_order_relaxed);
}

void BankHost::apply_block(uint64_t height, const Block& block, const std::optional<Certificate>& certificate) {
  if (height > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) voter_fatal("height overflow");
  if (static_cast<int64_t>(height) <= applied_height_) return;
  if (!applier_.joinable()) {
    apply_now(height, block, certificate);
  } else {
    std::unique_lock lock(queue_mutex_);
    wait_for_room(lock, true);
    queue_.push_back(BlockJob{height, block, certificate});
    ++queued_blocks_;
    queue_changed_.notify_all();
  }
  applied_height_ = static_cast<int64_t>(height);
}

void BankHost::apply_now(uint64_t height, const Block& block, const std::optional<Certificate>& certificate) {
  const auto refuse = [height](const Error& error) {
    voter_fatal("bank refused block " + std::to_string(height) + ": " + error.text());
  };
  // The admission connection's snapshot of the last block must not hold the file back while the
  // next one is written; the first check after the commit begins a new one.
  bank_->end_read_snapshot();
  auto executed = execute_block(*bank_, height, block);
  if (!executed) refuse(executed.error());
  if (auto recorded = record_block(*bank_, height, block, *executed, certificate); !recorded) refuse(recorded.error());
  if (auto committed = commit_block(*bank_); !committed) refuse(committed.error());
  // The line is printed once the block is durable, with the time it became so.
  auto line = [height, accepted = accepted_results(executed->outcome), app_hash = std::move(executed->outcome.app_hash),
               time = block.time, txs = block.txs.size()](uint64_t at) {
    return block_log_line(height, accepted, app_hash, time, txs, at);
  };
  if (wal_) return await_sync(Unsynced{height, std::move(line)});
  durable_height_.store(height, std::memory_order_release);
  print_line_(line(wall_clock_ms()));
}

std::optional<RotationParams> BankHost::rotation_params() { return rotation_; }

std::optional<RotatedCommittee> BankHost::committee_for_period(uint64_t period) {
  wait_applied();
  return pb::committee_for_period(bank_->bank_lock, bank_->write_conn, rotation_, period);
}

std::vector<RotatedCommittee> BankHost::stored_committees() {
  wait_applied();
  return pb::stored_committees(bank_->bank_lock, bank_->write_conn);
}

std::vector<StoredBlock> BankHost::blocks_after(uint64_t height, uint64_t limit, uint64_t max_bytes) {
  wait_applied();
  return pb::blocks_after(bank_->bank_lock, bank_->write_conn, height, limit, max_bytes);
}

CheckpointRoots BankHost::checkpoint_roots(uint64_t height) {
  // The switch is set with the genesis and never changes: once read, a ledger without the state
  // commitment answers without waiting for the queue. A height still queued has no roots yet.
  if (!commitment_) {
    wait_applied();
    auto guard = bank_->bank_lock.lock();
    if (!guard) return CheckpointRoots::not_yet();
    commitment_ = state_commitment_enabled(bank_->write_conn);
  }
  if (!*commitment_) return CheckpointRoots::disabled();
  if (height > durable_height()) return CheckpointRoots::not_yet();
  wait_applied();
  return pb::checkpoint_roots(bank_->bank_lock, bank_->write_conn, height);
}

void BankHost::store_checkpoint(uint16_t voter, const CheckpointBytes& record) {
  if (applier_.joinable()) {
    std::unique_lock lock(queue_mutex_);
    wait_for_room(lock, false);
    queue_.push_back(CheckpointJob{voter, record});
    queue_changed_.notify_all();
    return;
  }
  pb::store_checkpoint(bank_->bank_lock, bank_->write_conn, voter, ByteView(record));
}

}  // namespace pb
