#include "voter/testing/fake_host.hpp"

#include <algorithm>

namespace pb::testing {

size_t FakeHost::count(Op op) const { return size_t(std::count(calls.begin(), calls.end(), op)); }

std::vector<SharedTx> FakeHost::select_txs(std::span<const SharedTx> candidates) {
  calls.push_back(Op::select_txs);
  select_args.emplace_back(candidates.begin(), candidates.end());
  if (on_select_txs) return on_select_txs(candidates);
  return {candidates.begin(), candidates.end()};
}

bool FakeHost::check_block_txs(const std::vector<Bytes>& txs) {
  calls.push_back(Op::check_block_txs);
  check_block_args.push_back(txs);
  return on_check_block_txs ? on_check_block_txs(txs) : true;
}

bool FakeHost::check_tx(const SharedTx& shared) {
  const ByteView tx(*shared);
  calls.push_back(Op::check_tx);
  check_tx_args.emplace_back(tx.begin(), tx.end());
  return on_check_tx ? on_check_tx(tx) : true;
}

void FakeHost::apply_block(uint64_t height, const Block& block, const std::optional<Certificate>& certificate) {
  calls.push_back(Op::apply_block);
  apply_args.push_back({height, StoredBlock{block, certificate}});
  if (height <= chain.size()) return;  // already applied before a restart
  PB_CHECK(height == chain.size() + 1, "apply_block skipped a height");
  chain.push_back(StoredBlock{block, certificate});
}

std::optional<RotationParams> FakeHost::rotation_params() {
  calls.push_back(Op::rotation_params);
  return rotation;
}

std::optional<RotatedCommittee> FakeHost::committee_for_period(uint64_t period) {
  calls.push_back(Op::committee_for_period);
  period_args.push_back(period);
  auto it = committees.find(period);
  if (it == committees.end()) return std::nullopt;
  return it->second;
}

std::vector<RotatedCommittee> FakeHost::stored_committees() {
  calls.push_back(Op::stored_committees);
  return stored;
}

std::vector<StoredBlock> FakeHost::blocks_after(uint64_t height, uint64_t limit, uint64_t max_bytes) {
  calls.push_back(Op::blocks_after);
  blocks_after_args.push_back({height, limit});
  blocks_after_bytes.push_back(max_bytes);
  std::vector<StoredBlock> out;
  uint64_t bytes = 0;
  for (uint64_t h = height + 1; h <= chain.size() && out.size() < limit && bytes < max_bytes; ++h) {
    out.push_back(chain[h - 1]);
    for (const Bytes& tx : out.back().block.txs) bytes += tx.size();
  }
  return out;
}

CheckpointRoots FakeHost::checkpoint_roots(uint64_t height) {
  calls.push_back(Op::checkpoint_roots);
  roots_args.push_back(height);
  return on_checkpoint_roots ? on_checkpoint_roots(height) : CheckpointRoots::disabled();
}

void FakeHost::store_checkpoint(uint16_t voter, const CheckpointBytes& record) {
  calls.push_back(Op::store_checkpoint);
  checkpoints.push_back({voter, record});
}

}  // namespace pb::testing
