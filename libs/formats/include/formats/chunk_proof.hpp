#pragma once
// Merkle proofs over a stored object's 256-byte chunks. A provider shows that it still holds an
// object by revealing one chunk and the sibling hashes on its path to the committed root.
//
// leaf(i)      = BLAKE3 derive-key "ZOLT storage leaf v1" over i (u32 BE), chunk length (u32 BE),
//                chunk bytes
// branch(l, r) = BLAKE3 derive-key "ZOLT storage branch v1" over l || r
// A level of odd width pairs its last node with itself, and a proof then repeats that node as
// its sibling; the root is the single node of the first level of width 1.

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb {

inline constexpr uint32_t kChunkBytes = 256;

Hash32 chunk_leaf(uint32_t index, ByteView chunk);
Hash32 chunk_branch(const Hash32& left, const Hash32& right);

// True exactly when `siblings` (bottom level first) prove that `chunk` is chunk `index` of an
// object of `size` bytes whose tree has `root`. Every malformed input (size 0 or above `limit`,
// an index past the last chunk, a chunk of the wrong length, a wrong number of siblings, a
// repeated node that is not the node itself) gives false; lengths are checked before hashing.
bool verify_chunk_proof(const Hash32& root, uint32_t size, uint32_t index, ByteView chunk,
                        std::span<const Hash32> siblings, uint32_t limit);

// The whole tree of an object, for a provider committing to it (and for tests).
class ChunkTree {
 public:
  // Fails for an empty object or one of 2^32 bytes or more: neither has a size the proofs carry.
  static Result<ChunkTree> build(ByteView object);

  const Hash32& root() const { return levels_.back().front(); }
  uint32_t size() const { return size_; }
  uint32_t chunk_count() const { return static_cast<uint32_t>(levels_.front().size()); }
  // The siblings for chunk `index` (below chunk_count()), bottom level first.
  std::vector<Hash32> proof(uint32_t index) const;

 private:
  uint32_t size_ = 0;
  std::vector<std::vector<Hash32>> levels_;  // levels_[0] = leaves, levels_.back() = {root}
};

}  // namespace pb
