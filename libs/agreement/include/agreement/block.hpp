#pragma once
// The unit of agreement: a block of opaque transactions and its 32-byte identity.

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"

namespace pb {

// A block carries no height: heights are counted as finalized blocks are delivered.
struct Block {
  uint64_t iteration = 0;  // the agreement iteration it was proposed in
  Hash32 parent{};         // block_hash of the parent; all zeros for the first block
  uint16_t proposer = 0;   // voter id of the proposer
  uint64_t time = 0;       // Unix milliseconds
  std::vector<Bytes> txs;  // opaque to agreement; producers keep to 65,536 entries under 4 GiB each

  bool operator==(const Block&) const = default;
};

// The most transactions a block may carry (the decoder's limit).
inline constexpr uint32_t kMaxBlockTxs = 65536;

// The entry-chain root of the transactions: h = 0^32, then h = derive_key("ZOLT entry chain v1",
// h || tx) per transaction in order. Commits to their number and order without a length prefix.
Hash32 entry_chain_root(const std::vector<Bytes>& txs);

// derive_key("ZOLT block v2", iteration be64 || parent || proposer be16 || time be64 || entry root).
// Each transaction goes straight into the hasher; nothing is concatenated. Cannot fail.
Hash32 block_hash(const Block& block);

}  // namespace pb
