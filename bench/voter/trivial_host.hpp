#pragma once
// A host that accepts everything and keeps nothing, so that benchmarks measure the voter's side.

#include <algorithm>

#include "voter/host.hpp"

namespace pb::bench {

struct TrivialHost : StatelessHost {
  std::vector<SharedTx> select_txs(std::span<const SharedTx> c) override {
    return {c.begin(), c.begin() + std::min<size_t>(c.size(), 3000)};
  }
  void apply_block(uint64_t, const Block&, const std::optional<Certificate>&) override {}
};

}  // namespace pb::bench
