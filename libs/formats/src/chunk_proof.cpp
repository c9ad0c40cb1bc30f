/*
 * Builds a hash tree over an object cut into chunks, extracts the sibling path of one chunk, and
 * checks such a path against a root. Building and checking use the same leaf and branch hashes and
 * pair an odd last node with itself, so they must change together. The check works from the
 * object's size alone and needs no tree.
 */
#include "formats/chunk_proof.hpp"

#include <algorithm>
#include <bit>

#include "common/hash.hpp"

namespace pb {

Hash32 chunk_leaf(uint32_t index, ByteView chunk) {
  static const DeriveKey kLeaf("ZOLT storage leaf v1");
  // Index and length are hashed at fixed width ahead of the data, so the same bytes at another
  // position give another leaf.
  return kLeaf.hasher().update_be32(index).update_be32(static_cast<uint32_t>(chunk.size())).update(chunk).finalize();
}

// Uses a different context from the leaves, so a branch hash cannot stand in for a leaf hash. The
// order of left and right matters.
Hash32 chunk_branch(const Hash32& left, const Hash32& right) {
  static const DeriveKey kBranch("ZOLT storage branch v1");
  return kBranch.hasher().update(left).update(right).finalize();
}

bool verify_chunk_proof(const Hash32& root, uint32_t size, uint32_t index, ByteView chunk,
                        std::span<const Hash32> siblings, uint32_t limit) {
  if (size == 0 || size > limit) return false;
  // 64-bit arithmetic: size + 255 overflows 32 bits near the top of the range.
  const uint64_t n = (uint64_t{size} + kChunkBytes - 1) / kChunkBytes;
  if (index >= n) return false;
  // Only the last chunk may be short: with 256-byte chunks, size 600 and index 2 leave 600 - 512 =
  // 88 bytes.
  const uint64_t expected_len = std::min<uint64_t>(kChunkBytes, uint64_t{size} - uint64_t{kChunkBytes} * index);
  if (chunk.size() != expected_len) return false;
  // The number of levels above the leaves: 3 chunks give bit_width(2) = 2, and a single chunk
  // gives 0, where the leaf itself is the root.
  const size_t depth = static_cast<size_t>(std::bit_width(n - 1));
  if (siblings.size() != depth) return false;

  Hash32 node = chunk_leaf(index, chunk);
  uint64_t width = n;
  for (size_t k = 0; k < depth; ++k) {
    // The node's position on level k. An even position is a left child, an odd one a right child.
    const uint64_t g = uint64_t{index} >> k;
    const Hash32& s = siblings[k];
    if (g % 2 == 0 && g + 1 == width) {
      // The odd last node is paired with itself; a proof must repeat it, not offer another hash
      // that happens to reach the root by some other path.
      if (s != node) return false;
      node = chunk_branch(node, node);
    } else if (g % 2 == 0) {
      node = chunk_branch(node, s);
    } else {
      node = chunk_branch(s, node);
    }
    // The next level has half as many nodes, rounded up: 3, then 2, then 1.
    width = (width + 1) / 2;
  }
  return node == root;
}

// Keeps every level, leaves first and root last, so that proofs can be read off later without
// hashing again.
Result<ChunkTree> ChunkTree::build(ByteView object) {
  if (object.empty()) return fail("an empty object has no chunk tree");
  if (object.size() > UINT32_MAX) return fail("an object of 2^32 bytes or more has no chunk tree");
  ChunkTree t;
  t.size_ = static_cast<uint32_t>(object.size());
  std::vector<Hash32> level;
  level.reserve((object.size() + kChunkBytes - 1) / kChunkBytes);
  for (size_t off = 0, i = 0; off < object.size(); off += kChunkBytes, ++i) {
    const size_t len = std::min<size_t>(kChunkBytes, object.size() - off);
    level.push_back(chunk_leaf(static_cast<uint32_t>(i), object.subspan(off, len)));
  }
  t.levels_.push_back(std::move(level));
  while (t.levels_.back().size() > 1) {
    // This reference points into the vector that grows at the end of the loop body, so it must not
    // be used after that push.
    const std::vector<Hash32>& below = t.levels_.back();
    std::vector<Hash32> next;
    next.reserve((below.size() + 1) / 2);
    for (size_t j = 0; j < below.size(); j += 2) {
      const Hash32& right = j + 1 < below.size() ? below[j + 1] : below[j];
      next.push_back(chunk_branch(below[j], right));
    }
    t.levels_.push_back(std::move(next));
  }
  return t;
}

std::vector<Hash32> ChunkTree::proof(uint32_t index) const {
  PB_CHECK(index < chunk_count(), "chunk tree: proof index past the last chunk");
  std::vector<Hash32> siblings;
  siblings.reserve(levels_.size() - 1);
  size_t g = index;
  for (size_t k = 0; k + 1 < levels_.size(); ++k) {
    const std::vector<Hash32>& level = levels_[k];
    // With 3 leaves and index 2, the node has no right neighbour and is listed as its own sibling;
    // one level up, position 1 takes node 0. The verifier expects exactly this repetition.
    const size_t sib = (g % 2 == 1) ? g - 1 : (g + 1 < level.size() ? g + 1 : g);
    siblings.push_back(level[sib]);
    g /= 2;
  }
  return siblings;
}

}  // namespace pb
