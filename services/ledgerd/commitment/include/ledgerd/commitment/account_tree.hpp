#pragma once
// The account tree: a sparse binary Merkle tree of depth 32 over all accounts with a non-zero
// balance or nonce. Its 2^32 leaves are buckets (BLAKE3 "ZOLT account path v1" of the id, first 4
// bytes big-endian); a bucket hashes its leaves in id order with "ZOLT account bucket v1", nodes
// hash their two children with "ZOLT account node v1", and an empty subtree of level L has the
// fixed value E[L]. The root is a consensus value: every voter must compute it bit for bit alike.
//
// Representation (all of it in memory, rebuilt from the accounts table at start): the leaves are
// kept per level-12 node (4,096 buckets each) in id order; level 12 is cached per node and
// recomputed from its leaves when they change; levels 13 to 32 are dense arrays with presence
// bits, a node being present exactly when its value differs from E[L]. Levels 1 to 11 are
// computed from the leaves when needed. The tree has no lock: its owner serialises access.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"

namespace pb {

struct AccountLeaf {
  Key32 id{};
  uint64_t balance = 0;
  uint64_t nonce = 0;
  friend bool operator==(const AccountLeaf&, const AccountLeaf&) = default;
};

inline constexpr unsigned ACCOUNT_TREE_DEPTH = 32;
inline constexpr unsigned FIRST_CACHED_LEVEL = 13;

uint32_t account_bucket_index(const Key32& id);
// A bucket's hash over its leaves in the given order (callers pass them sorted by id); an empty
// bucket hashes to 32 zero bytes.
Hash32 account_bucket_hash(std::span<const AccountLeaf> bucket);
Hash32 account_node_hash(const Hash32& left, const Hash32& right);
// E[0..32]: E[0] is 32 zero bytes, E[L] = node(E[L-1], E[L-1]). Built once per process.
const std::array<Hash32, ACCOUNT_TREE_DEPTH + 1>& empty_account_hashes();

class AccountTree {
 public:
  AccountTree();
  ~AccountTree();
  AccountTree(AccountTree&&) noexcept;
  AccountTree& operator=(AccountTree&&) noexcept;
  AccountTree(const AccountTree&) = delete;
  AccountTree& operator=(const AccountTree&) = delete;

  // Builds the tree of all given accounts at once (accounts at (0, 0) are left out; of two entries
  // with the same id the later one counts), using the oneTBB pool. Gives the same root and cached
  // levels as putting every leaf and updating the levels over all returned indices.
  static AccountTree build(std::vector<AccountLeaf> accounts);

  // Sets one account's leaf (removing it at (0, 0)) and returns its bucket index. The cached levels
  // above the bucket are stale until update_account_levels has run over the index.
  uint32_t put_account_leaf(const Key32& id, uint64_t balance, uint64_t nonce);
  // Puts the accounts in the given order, exactly as put_account_leaf one by one, and returns
  // their bucket indices (the path hashes of a large batch are computed on the oneTBB pool).
  std::vector<uint32_t> put_account_leaves(std::span<const AccountLeaf> accounts);
  // Recomputes levels 13 to 32 above the given bucket indices (any order, repeats allowed).
  void update_account_levels(std::vector<uint32_t> changed);
  // The cached root, E[32] when absent.
  Hash32 account_tree_root() const;

  // The value of node (level, index) for level 0..12, computed from the current leaves.
  Hash32 account_subtree_hash(unsigned level, uint32_t index) const;
  // Levels 13..32: the cached value or nothing (the caller uses E[level]). Levels 0..12: the
  // computed value, or nothing when it equals E[level].
  std::optional<Hash32> account_node(unsigned level, uint32_t index) const;
  // Stores (a value) or removes (nothing) a cached node of level 13..32; lower levels are ignored.
  void cache_account_node(unsigned level, uint32_t index, const std::optional<Hash32>& value);

  // Number of accounts in the tree.
  size_t size() const { return leaf_count_; }

 private:
  struct Storage;
  void ensure_storage();
  // Recomputes the stale level-12 nodes among `partitions` (sorted, unique).
  void refresh_level12(std::span<const uint32_t> partitions, bool parallel);
  const Hash32& level12(uint32_t partition) const;
  void put_in_bucket(uint32_t bucket, const Key32& id, uint64_t balance, uint64_t nonce);
  // Hashes the given nodes of `level` (13..32) from their children and caches them.
  void hash_parents(unsigned level, std::span<const uint32_t> parents);

  std::unique_ptr<Storage> s_;
  size_t leaf_count_ = 0;
};

}  // namespace pb
