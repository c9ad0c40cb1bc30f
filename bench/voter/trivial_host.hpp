#pragma once
// A host that accepts everything and keeps nothing, so that benchmarks measure the voter's side.

#include <algorithm>

#include "voter/host.hpp"

namespace pb::bench {

struct TrivialHost : EngineHost {
  std::vector<SharedTx> select_txs(std::span<const SharedTx> c) override {
    return {c.begin(), c.begin() + std::min<size_t>(c.size(), 3000)};
  }
  bool check_block_txs(const std::vector<Bytes>&) override { return true; }
  bool check_tx(ByteView) override { return true; }
  void apply_block(uint64_t, const Block&, const std::optional<Certificate>&) override {}
  std::optional<RotationParams> rotation_params() override { return std::nullopt; }
  std::optional<RotatedCommittee> committee_for_period(uint64_t) override { return std::nullopt; }
  std::vector<RotatedCommittee> stored_committees() override { return {}; }
  std::vector<StoredBlock> blocks_after(uint64_t, uint64_t) override { return {}; }
  CheckpointRoots checkpoint_roots(uint64_t) override { return CheckpointRoots::disabled(); }
  void store_checkpoint(uint16_t, const CheckpointBytes&) override {}
};

}  // namespace pb::bench
