#pragma once
// The result tree of one block: a leaf per transaction (BLAKE3 "ZOLT result leaf v1" over the
// plain BLAKE3 of the transaction bytes, its position u32 big-endian and its result code capped at
// 255), combined with "ZOLT result node v1" in the unbalanced split of RFC 6962: n >= 2 leaves
// split at k, the largest power of two below n. No leaves give 32 zero bytes; one leaf is its own
// root. Result proofs hand out one leaf with its audit path, read back from the commitment tables.

#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

Hash32 result_leaf(ByteView transaction, uint32_t position, uint32_t code);
Hash32 result_node_hash(const Hash32& left, const Hash32& right);
Hash32 result_root(std::span<const Hash32> leaves);
// The siblings from leaf `position` (< leaves.size()) up to the root, nearest first.
std::vector<Hash32> result_path(std::span<const Hash32> leaves, uint32_t position);

// Root and path of one leaf in a single bottom-up pass.
struct RootAndPath {
  Hash32 root{};
  std::vector<Hash32> path;
};
RootAndPath result_root_and_path(std::span<const Hash32> leaves, uint32_t position);

struct ResultProof {
  Hash32 result_root{};
  Hash32 leaf{};
  std::vector<Hash32> siblings;  // nearest to the leaf first
  uint32_t leaf_count = 0;
};

// The proof of the transaction at `position` of block `height`, from the `commitments` and
// `result_leaves` tables; nothing for an unknown height, a position at or past the block's count,
// or missing leaf rows. The root is recomputed from the stored leaves.
Result<std::optional<ResultProof>> result_proof(db::Connection& conn, uint64_t height, uint32_t position);

// position u32 BE ‖ leaf count u32 BE ‖ sibling count u8 ‖ siblings (9 + 32·m bytes).
Bytes encode_result_proof(uint32_t position, uint32_t leaf_count, std::span<const Hash32> siblings);

}  // namespace pb
