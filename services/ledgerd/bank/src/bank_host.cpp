#include "ledgerd/bank/bank_host.hpp"

#include <limits>
#include <utility>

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
      rotation_(pb::rotation_params(bank_->genesis.genesis().stake)) {
  PB_CHECK(bank_ != nullptr, "a bank host needs a bank");
  PB_CHECK(screen_.select_txs && screen_.check_block_txs && screen_.check_tx, "a bank host needs its screen");
  PB_CHECK(print_line_ != nullptr, "a bank host needs its line printer");
}

std::vector<SharedTx> BankHost::select_txs(std::span<const SharedTx> candidates) {
  return screen_.select_txs(candidates);
}

bool BankHost::check_block_txs(const std::vector<Bytes>& txs) { return screen_.check_block_txs(txs); }

bool BankHost::check_tx(ByteView tx) { return screen_.check_tx(tx); }

void BankHost::apply_block(uint64_t height, const Block& block, const std::optional<Certificate>& certificate) {
  if (height > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) voter_fatal("height overflow");
  if (static_cast<int64_t>(height) <= applied_height_) return;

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
  applied_height_ = static_cast<int64_t>(height);
  print_line_(block_log_line(height, block, executed->outcome, wall_clock_ms()));
}

std::optional<RotationParams> BankHost::rotation_params() { return rotation_; }

std::optional<RotatedCommittee> BankHost::committee_for_period(uint64_t period) {
  return pb::committee_for_period(bank_->bank_lock, bank_->write_conn, rotation_, period);
}

std::vector<RotatedCommittee> BankHost::stored_committees() {
  return pb::stored_committees(bank_->bank_lock, bank_->write_conn);
}

std::vector<StoredBlock> BankHost::blocks_after(uint64_t height, uint64_t limit, uint64_t max_bytes) {
  return pb::blocks_after(bank_->bank_lock, bank_->write_conn, height, limit, max_bytes);
}

CheckpointRoots BankHost::checkpoint_roots(uint64_t height) {
  return pb::checkpoint_roots(bank_->bank_lock, bank_->write_conn, height);
}

void BankHost::store_checkpoint(uint16_t voter, const CheckpointBytes& record) {
  pb::store_checkpoint(bank_->bank_lock, bank_->write_conn, voter, ByteView(record));
}

}  // namespace pb
