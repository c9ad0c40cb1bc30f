/*
 * Hashes a block by folding its transactions, in order, into one chained value and hashing that
 * with the header fields under a separate key.
 */
#include "agreement/block.hpp"

#include "common/hash.hpp"

namespace pb {

Hash32 entry_chain_root(const std::vector<Bytes>& txs) {
  static const DeriveKey kEntryChain("ZOLT entry chain v1");
  // With no transactions, this zero value is the root.
  Hash32 h{};
  for (const Bytes& tx : txs) {
    Blake3 hasher = kEntryChain.hasher();
    hasher.update(h).update(ByteView(tx));
    h = hasher.finalize();
  }
  return h;
}

Hash32 block_hash(const Block& block) {
  static const DeriveKey kBlock("ZOLT block v2");
  Blake3 h = kBlock.hasher();
  h.update_be64(block.iteration)
      .update(block.parent)
      .update_be16(block.proposer)
      .update_be64(block.time)
      .update(entry_chain_root(block.txs));
  return h.finalize();
}

}  // namespace pb
