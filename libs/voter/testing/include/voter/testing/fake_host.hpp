#pragma once
// A scripted EngineHost for tests: every call is recorded in order with its arguments, and every
// answer can be scripted. Unscripted, it behaves like the simplest real host: it accepts every
// transaction and proposal, selects every candidate, keeps the blocks it is given (ignoring a
// height it already has, as a host must after a restart), answers blocks_after from them, has no
// rotation and no stored committees, and signs no checkpoints.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "voter/host.hpp"

namespace pb::testing {

class FakeHost : public EngineHost {
 public:
  enum class Op {
    select_txs,
    check_block_txs,
    check_tx,
    apply_block,
    rotation_params,
    committee_for_period,
    stored_committees,
    blocks_after,
    checkpoint_roots,
    store_checkpoint,
  };

  struct Applied {
    uint64_t height;
    StoredBlock block;
  };

  // Scripts; an empty function keeps the default behaviour.
  std::function<std::vector<SharedTx>(std::span<const SharedTx>)> on_select_txs;
  std::function<bool(const std::vector<Bytes>&)> on_check_block_txs;
  std::function<bool(ByteView)> on_check_tx;
  std::function<CheckpointRoots(uint64_t)> on_checkpoint_roots;
  std::optional<RotationParams> rotation;
  std::map<uint64_t, RotatedCommittee> committees;  // answers of committee_for_period
  std::vector<RotatedCommittee> stored;             // answer of stored_committees
  // The answer of durable_height, which is not recorded in `calls` (it is asked on every pass);
  // none for a host that applies each block before apply_block returns.
  std::optional<uint64_t> durable;

  // What was asked, in order.
  std::vector<Op> calls;
  std::vector<std::vector<SharedTx>> select_args;
  std::vector<std::vector<Bytes>> check_block_args;
  std::vector<Bytes> check_tx_args;
  std::vector<Applied> apply_args;  // every apply_block call, repeated heights included
  std::vector<uint64_t> period_args;
  std::vector<std::pair<uint64_t, uint64_t>> blocks_after_args;
  std::vector<uint64_t> blocks_after_bytes;  // the max_bytes of each call
  std::vector<uint64_t> roots_args;
  std::vector<std::pair<uint16_t, CheckpointBytes>> checkpoints;

  // The blocks kept, by height (1, 2, ...).
  std::vector<StoredBlock> chain;

  size_t count(Op op) const;

  std::vector<SharedTx> select_txs(std::span<const SharedTx> candidates) override;
  bool check_block_txs(const std::vector<Bytes>& txs) override;
  bool check_tx(const SharedTx& tx) override;
  void apply_block(uint64_t height, const Block& block, const std::optional<Certificate>& certificate) override;
  std::optional<RotationParams> rotation_params() override;
  std::optional<RotatedCommittee> committee_for_period(uint64_t period) override;
  std::vector<RotatedCommittee> stored_committees() override;
  std::vector<StoredBlock> blocks_after(uint64_t height, uint64_t limit, uint64_t max_bytes) override;
  CheckpointRoots checkpoint_roots(uint64_t height) override;
  void store_checkpoint(uint16_t voter, const CheckpointBytes& record) override;
  uint64_t durable_height() override { return durable.value_or(UINT64_MAX); }
  // The answer of stores_delivered_blocks (asked once, when a voter starts).
  bool stores_blocks = false;
  bool stores_delivered_blocks() const override { return stores_blocks; }
};

}  // namespace pb::testing
