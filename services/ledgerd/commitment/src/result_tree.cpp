/*
 * Builds the binary hash tree over one block's transaction results and extracts sibling paths from
 * it. A leaf binds a transaction's hash to its position and code; fold then joins leaves level by
 * level, serving both the bare root and the root with a path. Proofs start from the leaves and
 * count that commit_state stored for the height, so the tree is folded again on each request and
 * no inner node is kept. Leaves and nodes are hashed under different contexts, which keeps a leaf
 * hash from doubling as a node hash.
 */
#include "ledgerd/commitment/result_tree.hpp"

#include <cstring>

#include "chunk_hasher.hpp"

namespace pb {

namespace {

const tree_hash::ChunkHasher& leaf_hasher() {
  static const tree_hash::ChunkHasher h("ZOLT result leaf v1");
  return h;
}
const tree_hash::ChunkHasher& node_hasher() {
  static const tree_hash::ChunkHasher h("ZOLT result node v1");
  return h;
}

// The tree bottom-up: at each level neighbours (2j, 2j+1) are joined and an odd last node moves up
// unchanged. This is the same tree as the recursive split at the largest power of two below n.
// With `position` set, the sibling met at each level is collected on the way.
Hash32 fold(std::span<const Hash32> leaves, std::optional<uint32_t> position, std::vector<Hash32>* path) {
  const size_t n = leaves.size();
  if (n == 0) return Hash32{};
  if (n == 1) return leaves[0];
  std::vector<Hash32> level(leaves.begin(), leaves.end());
  size_t b = position.value_or(0);
  while (level.size() > 1) {
    const size_t m = level.size();
    // A node with no right neighbour adds nothing, so a path can be shorter than the tree is high.
    // With 5 leaves and position 4, b is 4, 2, 1 over levels of 5, 3 and 2 nodes: the first two
    // have no sibling and just level[0] of the last is collected.
    if (position && (b ^ 1) < m) path->push_back(level[b ^ 1]);
    const size_t pairs = m / 2;
    // Pairs are stored back to back, so they are already the 64-byte inputs; outputs land in place.
    node_hasher().many_contiguous(reinterpret_cast<const uint8_t*>(level.data()), pairs,
                                  reinterpret_cast<uint8_t*>(level.data()));
    // This must follow the hashing: slot `pairs` is still an input until then. With 3 nodes, slots
    // 0 and 1 become slot 0, then slot 2 moves to slot 1.
    if (m % 2 == 1) level[pairs] = level[m - 1];
    level.resize(pairs + m % 2);
    b >>= 1;
  }
  return level[0];
}

}  // namespace

Hash32 result_leaf(ByteView transaction, uint32_t position, uint32_t code) {
  const Hash32 tx_hash = blake3(transaction);
  uint8_t input[37];
  std::memcpy(input, tx_hash.data(), 32);
  const auto pos = be32_bytes(position);
  std::memcpy(input + 32, pos.data(), 4);
  // Codes above 255 saturate, so 256 and 300 give the same leaf. The input is 32 + 4 + 1 = 37
  // bytes.
  input[36] = static_cast<uint8_t>(code > 255 ? 255 : code);
  return leaf_hasher()(ByteView(input, sizeof input));
}

Hash32 result_node_hash(const Hash32& left, const Hash32& right) { return node_hasher().pair(left, right); }

Hash32 result_root(std::span<const Hash32> leaves) { return fold(leaves, std::nullopt, nullptr); }

RootAndPath result_root_and_path(std::span<const Hash32> leaves, uint32_t position) {
  PB_CHECK(position < leaves.size(), "result path: position past the leaves");
  RootAndPath out;
  out.root = fold(leaves, position, &out.path);
  return out;
}

std::vector<Hash32> result_path(std::span<const Hash32> leaves, uint32_t position) {
  return result_root_and_path(leaves, position).path;
}

Result<std::optional<ResultProof>> result_proof(db::Connection& conn, uint64_t height, uint32_t position) {
  int64_t results = 0;
  {
    auto st = PB_TRY(conn.prepare("SELECT results FROM commitments WHERE height=?1"));
    PB_TRY_VOID(st.bind_int64(1, static_cast<int64_t>(height)));
    if (!PB_TRY(st.step())) return std::optional<ResultProof>();
    results = PB_TRY(st.column_int64(0));
  }
  if (static_cast<int64_t>(position) >= results) return std::optional<ResultProof>();
  std::vector<Hash32> leaves;
  {
    constexpr std::string_view kLeaves = "SELECT leaf FROM result_leaves WHERE height=?1 ORDER BY idx";
    auto st = PB_TRY(conn.cached(kLeaves));
    PB_TRY_VOID(st.bind_int64(1, static_cast<int64_t>(height)));
    while (PB_TRY(st.step())) {
      leaves.push_back(PB_TRY(st.column_blob32(0)));
    }
  }
  // Fewer stored leaves than the position needs means no proof, and it keeps the PB_CHECK in
  // result_root_and_path from firing.
  if (leaves.size() < size_t{position} + 1) return std::optional<ResultProof>();
  ResultProof proof;
  proof.leaf = leaves[position];
  RootAndPath rp = result_root_and_path(leaves, position);
  proof.result_root = rp.root;
  proof.siblings = std::move(rp.path);
  // commit_state accepts up to 2^32 results, one more than this field can hold, hence the clamp.
  proof.leaf_count = results > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(results);
  return std::optional<ResultProof>(std::move(proof));
}

Bytes encode_result_proof(uint32_t position, uint32_t leaf_count, std::span<const Hash32> siblings) {
  // The sibling count travels in one byte, after two 4-byte integers: a 9-byte header in front of
  // the hashes.
  PB_CHECK(siblings.size() <= 255, "result proof: too many siblings");
  Writer w(9 + 32 * siblings.size());
  w.be32(position).be32(leaf_count).u8(static_cast<uint8_t>(siblings.size()));
  for (const Hash32& s : siblings) w.bytes(s);
  return std::move(w).take();
}

}  // namespace pb
