/*
 * Keeps every account leaf in a sorted vector per level-12 partition and maintains the hashes
 * above it, so a change rehashes only its own partition and that partition's ancestors. An id is
 * hashed to a 32-bit bucket whose top 20 bits pick the partition; a put edits that vector and
 * marks the partition's level-12 value stale. update_account_levels then refreshes stale
 * partitions and climbs level by level to 32, where account_tree_root reads the result. Puts must
 * therefore be followed by an update over their bucket indices before the root or a cached level
 * is read. build takes the same route for all accounts at once.
 */
#include "ledgerd/commitment/account_tree.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cstring>

#include "chunk_hasher.hpp"
#include "common/result.hpp"

namespace pb {

namespace {

using tree_hash::ChunkHasher;

// The hashers are function-local statics: the key derivation runs once, and C++ makes the first
// use safe even when several pool threads arrive together.
const ChunkHasher& path_hasher() {
  static const ChunkHasher h("ZOLT account path v1");
  return h;
}
const ChunkHasher& bucket_hasher() {
  static const ChunkHasher h("ZOLT account bucket v1");
  return h;
}
const ChunkHasher& node_hasher() {
  static const ChunkHasher h("ZOLT account node v1");
  return h;
}

// A leaf with its bucket index, ordered by (bucket, id) inside its level-12 partition.
struct Leaf {
  // Kept beside the id so that searching and sorting never hash the id again.
  uint32_t bucket;
  Key32 id;
  uint32_t seq;  // input position while a tree is built; unused afterwards
  uint64_t balance;
  uint64_t nonce;
};

// memcmp compares bytes as unsigned values, so the id order, which enters the bucket hash, is the
// same on every machine. Balance and nonce only break ties between equal ids.
bool leaf_less(const Leaf& a, const Leaf& b) {
  if (a.bucket != b.bucket) return a.bucket < b.bucket;
  const int c = std::memcmp(a.id.data(), b.id.data(), 32);
  if (c != 0) return c < 0;
  if (a.balance != b.balance) return a.balance < b.balance;
  return a.nonce < b.nonce;
}

constexpr unsigned kPartitionLevel = FIRST_CACHED_LEVEL - 1;  // 12
// 2^20 partitions, one for each value of a bucket index's top 20 bits.
constexpr uint32_t kPartitions = 1u << (ACCOUNT_TREE_DEPTH - kPartitionLevel);
// Level 13 has 2^19 nodes and each level above has half as many, which adds up to 2^20 - 1. Level
// 13 starts at offset 0, level 14 at 524,288, and the root at 1,048,574, the last slot.
constexpr size_t kUpperNodes = (size_t{1} << (ACCOUNT_TREE_DEPTH - kPartitionLevel)) - 1;  // levels 13..32

// Where level L (13..32) starts in the dense array of cached levels.
size_t upper_offset(unsigned level) { return (size_t{1} << 20) - (size_t{1} << (33 - level)); }

// A sorted list of present nodes of one level.
struct NodeList {
  // Strictly ascending, with hash[i] belonging to index[i]. fold_up finds siblings by looking only
  // at the next entry, so it depends on this order.
  std::vector<uint32_t> index;
  std::vector<Hash32> hash;
  void clear() {
    index.clear();
    hash.clear();
  }
};

// The hashed record is 48 bytes: id, then balance and nonce as big-endian 64-bit numbers. Any
// change to this layout changes the root.
void put_leaf_bytes(uint8_t* out, const Leaf& leaf) {
  std::memcpy(out, leaf.id.data(), 32);
  const auto b = be64_bytes(leaf.balance);
  const auto n = be64_bytes(leaf.nonce);
  std::memcpy(out + 32, b.data(), 8);
  std::memcpy(out + 40, n.data(), 8);
}

// Appends (bucket, bucket hash) for every distinct bucket of the sorted leaves.
void append_buckets(std::span<const Leaf> leaves, NodeList& out, std::vector<uint8_t>& buf) {
  size_t i = 0;
  while (i < leaves.size()) {
    // [i, j) is the run of leaves sharing one bucket; they are hashed as one message in their
    // stored order.
    size_t j = i + 1;
    while (j < leaves.size() && leaves[j].bucket == leaves[i].bucket) ++j;
    buf.resize(48 * (j - i));
    for (size_t k = i; k < j; ++k) put_leaf_bytes(buf.data() + 48 * (k - i), leaves[k]);
    out.index.push_back(leaves[i].bucket);
    out.hash.push_back(bucket_hasher()(buf));
    i = j;
  }
}

// Raises a sorted node list from level `from` to level `to`: at each level a node is paired with
// its sibling, or with the empty value where the sibling is absent, and all pairs of the level are
// hashed together.
void fold_up(NodeList& nodes, unsigned from, unsigned to, std::vector<uint8_t>& buf) {
  // Example: level-0 nodes 5, 6 and 7 become two pairs, (E[0], 5) for parent 2 and (6, 7) for
  // parent 3. One level higher 2 and 3 are siblings and give parent 1.
  const auto& empty = empty_account_hashes();
  for (unsigned level = from; level < to; ++level) {
    const size_t n = nodes.index.size();
    buf.resize(64 * n);
    size_t m = 0;
    for (size_t i = 0; i < n;) {
      const uint32_t x = nodes.index[i];
      uint8_t* in = buf.data() + 64 * m;
      if ((x & 1) == 0) {
        std::memcpy(in, nodes.hash[i].data(), 32);
        if (i + 1 < n && nodes.index[i + 1] == x + 1) {
          std::memcpy(in + 32, nodes.hash[i + 1].data(), 32);
          i += 2;
        } else {
          std::memcpy(in + 32, empty[level].data(), 32);
          i += 1;
        }
      } else {
        std::memcpy(in, empty[level].data(), 32);
        std::memcpy(in + 32, nodes.hash[i].data(), 32);
        i += 1;
      }
      // Writing into the list being read is fine: i has already moved past the entries used, and m
      // never overtakes it.
      nodes.index[m] = x >> 1;
      ++m;
    }
    nodes.index.resize(m);
    nodes.hash.resize(m);
    // The children were copied into buf above, so their hashes can be overwritten with those of
    // the parents.
    node_hasher().many_contiguous(buf.data(), m, reinterpret_cast<uint8_t*>(nodes.hash.data()));
  }
}

// A bitset-free presence array: one byte per node keeps parallel writers off shared words.
using Flags = std::vector<uint8_t>;

}  // namespace

// Example: a path hash starting 00 01 20 05 gives bucket 73,733, which lies in partition 18
// (shifted by 12) and under level-13 node 9 (shifted by 13).
uint32_t account_bucket_index(const Key32& id) {
  const Hash32 h = path_hasher()(id);
  return (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
}

Hash32 account_bucket_hash(std::span<const AccountLeaf> bucket) {
  if (bucket.empty()) return Hash32{};
  std::vector<uint8_t> buf(48 * bucket.size());
  for (size_t i = 0; i < bucket.size(); ++i)
    put_leaf_bytes(buf.data() + 48 * i, Leaf{0, bucket[i].id, 0, bucket[i].balance, bucket[i].nonce});
  return bucket_hasher()(buf);
}

Hash32 account_node_hash(const Hash32& left, const Hash32& right) { return node_hasher().pair(left, right); }

const std::array<Hash32, ACCOUNT_TREE_DEPTH + 1>& empty_account_hashes() {
  // Value-initialising t sets E[0] to zero bytes; each later entry needs the one before it, so the
  // loop runs upwards.
  static const std::array<Hash32, ACCOUNT_TREE_DEPTH + 1> table = [] {
    std::array<Hash32, ACCOUNT_TREE_DEPTH + 1> t{};
    for (unsigned l = 1; l <= ACCOUNT_TREE_DEPTH; ++l) t[l] = node_hasher().pair(t[l - 1], t[l - 1]);
    return t;
  }();
  return table;
}

// Validity lives in the flag arrays, not in the hashes: a slot whose flag is clear may hold an old
// or unset value and must not be read directly.
struct AccountTree::Storage {
  std::vector<std::vector<Leaf>> parts;  // per level-12 node, sorted by (bucket, id)
  std::unique_ptr<Hash32[]> l12;         // cached level-12 values (valid where l12_valid is set)
  Flags l12_valid;
  std::unique_ptr<Hash32[]> upper;  // levels 13..32 (meaningful where upper_present is set)
  Flags upper_present;

  const std::array<Hash32, ACCOUNT_TREE_DEPTH + 1>& empty = empty_account_hashes();

  Storage()
      : parts(kPartitions),
        l12(new Hash32[kPartitions]),
        l12_valid(kPartitions, 0),
        upper(new Hash32[kUpperNodes]),
        upper_present(kUpperNodes, 0) {}

  // The index is not range-checked: it must be below 2^(32 - level), or it lands in the slots of
  // another level.
  bool present(unsigned level, uint32_t index) const { return upper_present[upper_offset(level) + index] != 0; }
  const Hash32& value(unsigned level, uint32_t index) const {
    return present(level, index) ? upper[upper_offset(level) + index] : empty[level];
  }
  void prefetch(unsigned level, uint32_t index) const {
    const size_t at = upper_offset(level) + index;
    __builtin_prefetch(&upper_present[at]);
    __builtin_prefetch(&upper[at]);
  }
  // A hash equal to E[level] is recorded as absent, so a subtree that has lost its last account
  // looks the same as one that never had any.
  void set(unsigned level, uint32_t index, const Hash32& h) {
    const size_t at = upper_offset(level) + index;
    if (h != empty[level]) {
      upper[at] = h;
      upper_present[at] = 1;
    } else {
      upper_present[at] = 0;
    }
  }
};

// These members are defaulted here because unique_ptr needs the complete Storage type to destroy
// it, and the header only declares it.
AccountTree::AccountTree() = default;
AccountTree::~AccountTree() = default;
AccountTree::AccountTree(AccountTree&&) noexcept = default;
AccountTree& AccountTree::operator=(AccountTree&&) noexcept = default;

// Storage is allocated on the first write; until then a null s_ stands for the empty tree, which
// the public readers check for.
void AccountTree::ensure_storage() {
  if (!s_) s_ = std::make_unique<Storage>();
}

const Hash32& AccountTree::level12(uint32_t partition) const {
  // Emptiness is tested before the flag because removing the last leaf clears the flag and
  // refresh_level12 skips empty partitions, so it stays clear.
  if (s_->parts[partition].empty()) return empty_account_hashes()[kPartitionLevel];
  PB_CHECK(s_->l12_valid[partition], "account tree: level 12 read while stale");
  return s_->l12[partition];
}

void AccountTree::refresh_level12(std::span<const uint32_t> partitions, bool parallel) {
  // Because the partitions are unique, parallel tasks write separate slots and flags.
  std::vector<uint32_t> stale;
  for (uint32_t p : partitions)
    if (!s_->parts[p].empty() && !s_->l12_valid[p]) stale.push_back(p);
  Storage& s = *s_;
  const auto work = [&](size_t begin, size_t end) {
    NodeList nodes;
    std::vector<uint8_t> buf;
    for (size_t i = begin; i < end; ++i) {
      if (i + 8 < end) __builtin_prefetch(&s.parts[stale[i + 8]]);
      if (i + 4 < end && !s.parts[stale[i + 4]].empty()) __builtin_prefetch(s.parts[stale[i + 4]].data());
      append_buckets(s.parts[stale[i]], nodes, buf);
    }
    // All partitions of the range are folded in one list so that each hashing call gets many
    // inputs. Below level 12 siblings always share a partition, so nodes of different partitions
    // are never paired, and each non-empty partition ends as exactly one node whose index is the
    // partition number.
    fold_up(nodes, 0, kPartitionLevel, buf);
    PB_CHECK(nodes.index.size() == end - begin, "account tree: partition fold");
    for (size_t i = 0; i < nodes.index.size(); ++i) {
      s.l12[nodes.index[i]] = nodes.hash[i];
      s.l12_valid[nodes.index[i]] = 1;
    }
  };
  if (parallel && stale.size() > 1024) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, stale.size(), 512),
                      [&](const tbb::blocked_range<size_t>& r) { work(r.begin(), r.end()); });
  } else {
    work(0, stale.size());
  }
}

// Needs storage to exist and b to be the bucket of id. An update is an erase followed by an
// insert, which leaves leaf_count_ unchanged and keeps ids unique within the bucket.
void AccountTree::put_in_bucket(uint32_t b, const Key32& id, uint64_t balance, uint64_t nonce) {
  std::vector<Leaf>& part = s_->parts[b >> kPartitionLevel];
  const auto by_bucket = [](const Leaf& l, uint32_t bucket) { return l.bucket < bucket; };
  auto lo = std::lower_bound(part.begin(), part.end(), b, by_bucket);
  for (auto it = lo; it != part.end() && it->bucket == b; ++it) {
    if (it->id == id) {
      part.erase(it);
      --leaf_count_;
      break;
    }
  }
  if (balance != 0 || nonce != 0) {
    const Leaf leaf{b, id, 0, balance, nonce};
    part.insert(std::upper_bound(part.begin(), part.end(), leaf, leaf_less), leaf);
    ++leaf_count_;
  }
  // Cleared even when the put changed nothing, such as removing an unknown id; that costs a
  // recomputation but gives the same value.
  s_->l12_valid[b >> kPartitionLevel] = 0;
}

uint32_t AccountTree::put_account_leaf(const Key32& id, uint64_t balance, uint64_t nonce) {
  const uint32_t b = account_bucket_index(id);
  ensure_storage();
  put_in_bucket(b, id, balance, nonce);
  return b;
}

std::vector<uint32_t> AccountTree::put_account_leaves(std::span<const AccountLeaf> accounts) {
  ensure_storage();
  std::vector<uint32_t> buckets(accounts.size());
  // Hashing an id touches no tree state and each task fills its own slots of buckets, so only this
  // step runs in parallel; the puts below move leaves in shared vectors.
  const auto index = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) buckets[i] = account_bucket_index(accounts[i].id);
  };
  if (accounts.size() >= 1024) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, accounts.size(), 256),
                      [&](const tbb::blocked_range<size_t>& r) { index(r.begin(), r.end()); });
  } else {
    index(0, accounts.size());
  }
  // In order (a later put of the same id wins); the partitions a few steps ahead are fetched
  // early, since each put lands somewhere random in a large table.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (i + kAhead < accounts.size()) {
      const std::vector<Leaf>& ahead = s_->parts[buckets[i + kAhead] >> kPartitionLevel];
      __builtin_prefetch(&ahead);
      __builtin_prefetch(&s_->l12_valid[buckets[i + kAhead] >> kPartitionLevel], 1);
      if (i + kAhead / 2 < accounts.size()) {
        const std::vector<Leaf>& near = s_->parts[buckets[i + kAhead / 2] >> kPartitionLevel];
        if (!near.empty()) __builtin_prefetch(near.data());
      }
    }
    put_in_bucket(buckets[i], accounts[i].id, accounts[i].balance, accounts[i].nonce);
  }
  return buckets;
}

void AccountTree::update_account_levels(std::vector<uint32_t> changed) {
  if (changed.empty()) return;
  ensure_storage();
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

  // Level 13 takes both of its level-12 children, fresh from the leaves where they changed.
  std::vector<uint32_t> parents;
  parents.reserve(changed.size());
  for (uint32_t b : changed) {
    // The indices are sorted, so equal parents are adjacent and comparing with the last one
    // removes repeats. Buckets 5 and 9,000 give parents 0 and 1, hence level-12 children 0 to 3,
    // and both meet in node 0 at level 14.
    const uint32_t p = b >> FIRST_CACHED_LEVEL;
    if (parents.empty() || parents.back() != p) parents.push_back(p);
  }
  std::vector<uint32_t> children;
  children.reserve(2 * parents.size());
  for (uint32_t p : parents) {
    children.push_back(2 * p);
    children.push_back(2 * p + 1);
  }
  refresh_level12(children, true);

  // Levels must go upwards one at a time, since each reads the finished values of the level below.
  for (unsigned level = FIRST_CACHED_LEVEL; level <= ACCOUNT_TREE_DEPTH; ++level) {
    if (level > FIRST_CACHED_LEVEL) {
      size_t m = 0;
      for (uint32_t p : parents) {
        const uint32_t q = p >> 1;
        if (m == 0 || parents[m - 1] != q) parents[m++] = q;
      }
      parents.resize(m);
    }
    // The nodes of one level are independent of each other.
    if (parents.size() > 8192) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, parents.size(), 2048), [&](const tbb::blocked_range<size_t>& r) {
        hash_parents(level, std::span<const uint32_t>(parents).subspan(r.begin(), r.size()));
      });
    } else {
      hash_parents(level, parents);
    }
  }
}

// Expects unique parents and a finished level below. Inputs are gathered first, hashed in one
// batch and then stored; an empty list does nothing.
void AccountTree::hash_parents(unsigned level, std::span<const uint32_t> parents) {
  std::vector<uint8_t> buf(64 * parents.size());
  for (size_t i = 0; i < parents.size(); ++i) {
    const uint32_t p = parents[i];
    if (i + 8 < parents.size()) {
      const uint32_t ahead = parents[i + 8];
      if (level == FIRST_CACHED_LEVEL) {
        __builtin_prefetch(&s_->parts[2 * ahead]);
        __builtin_prefetch(&s_->l12[2 * ahead]);
      } else {
        s_->prefetch(level - 1, 2 * ahead);
      }
      s_->prefetch(level, ahead);
    }
    // Level-12 values have their own array and staleness check, so level 13 reads its children
    // through level12 rather than from the dense levels.
    const Hash32& left = level == FIRST_CACHED_LEVEL ? level12(2 * p) : s_->value(level - 1, 2 * p);
    const Hash32& right = level == FIRST_CACHED_LEVEL ? level12(2 * p + 1) : s_->value(level - 1, 2 * p + 1);
    std::memcpy(buf.data() + 64 * i, left.data(), 32);
    std::memcpy(buf.data() + 64 * i + 32, right.data(), 32);
  }
  std::vector<Hash32> out(parents.size());
  node_hasher().many_contiguous(buf.data(), parents.size(), reinterpret_cast<uint8_t*>(out.data()));
  for (size_t i = 0; i < parents.size(); ++i) s_->set(level, parents[i], out[i]);
}

// Reads only the cache: after a put without an update it still returns the previous root.
Hash32 AccountTree::account_tree_root() const {
  if (!s_) return empty_account_hashes()[ACCOUNT_TREE_DEPTH];
  return s_->value(ACCOUNT_TREE_DEPTH, 0);
}

Hash32 AccountTree::account_subtree_hash(unsigned level, uint32_t index) const {
  PB_CHECK(level <= kPartitionLevel, "account_subtree_hash: level above 12");
  const auto& empty = empty_account_hashes();
  if (!s_) return empty[level];
  // Example: level 3, index 9,216 lies in partition 18 (shifted by 9) and covers buckets 73,728 to
  // 73,735.
  const std::vector<Leaf>& part = s_->parts[index >> (kPartitionLevel - level)];
  // 64-bit because the exclusive end of the last subtree is 2^32, which does not fit in 32 bits.
  const uint64_t first = uint64_t{index} << level;
  const uint64_t last = first + (uint64_t{1} << level);  // exclusive
  auto lo = std::lower_bound(part.begin(), part.end(), first, [](const Leaf& l, uint64_t b) { return l.bucket < b; });
  auto hi = std::lower_bound(lo, part.end(), last, [](const Leaf& l, uint64_t b) { return l.bucket < b; });
  // An empty range has to return here, since the fold would leave no node to take the front of.
  if (lo == hi) return empty[level];
  NodeList nodes;
  std::vector<uint8_t> buf;
  append_buckets(std::span<const Leaf>(&*lo, static_cast<size_t>(hi - lo)), nodes, buf);
  fold_up(nodes, 0, level, buf);
  return nodes.hash.front();
}

std::optional<Hash32> AccountTree::account_node(unsigned level, uint32_t index) const {
  if (level < FIRST_CACHED_LEVEL) {
    const Hash32 h = account_subtree_hash(level, index);
    if (h == empty_account_hashes()[level]) return std::nullopt;
    return h;
  }
  if (!s_ || !s_->present(level, index)) return std::nullopt;
  return s_->upper[upper_offset(level) + index];
}

// Stores the value as given, without comparing it to E[level] as Storage::set does, so callers
// keep the presence rule by passing nothing for an empty node. Parents are not rehashed.
void AccountTree::cache_account_node(unsigned level, uint32_t index, const std::optional<Hash32>& value) {
  if (level < FIRST_CACHED_LEVEL || level > ACCOUNT_TREE_DEPTH) return;
  ensure_storage();
  const size_t at = upper_offset(level) + index;
  if (value) {
    s_->upper[at] = *value;
    s_->upper_present[at] = 1;
  } else {
    s_->upper_present[at] = 0;
  }
}

AccountTree AccountTree::build(std::vector<AccountLeaf> accounts) {
  AccountTree tree;
  tree.ensure_storage();
  Storage& s = *tree.s_;

  // Bucket indices in parallel. Sorting by (bucket, id, position) puts repeated ids next to each
  // other in input order; the last of each run counts, as if every entry had been put in turn, and
  // an account at (0, 0) has no leaf.
  PB_CHECK(accounts.size() < (size_t{1} << 32), "account tree: too many accounts");
  std::vector<Leaf> leaves(accounts.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, accounts.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      const AccountLeaf& a = accounts[i];
      leaves[i] = Leaf{account_bucket_index(a.id), a.id, static_cast<uint32_t>(i), a.balance, a.nonce};
    }
  });
  std::vector<AccountLeaf>().swap(accounts);  // release the memory, not just the elements
  // leaf_less would not do here: it orders repeats by balance, so the largest would win instead of
  // the latest. With seq the order is also total, which matters because parallel_sort is not
  // stable.
  tbb::parallel_sort(leaves.begin(), leaves.end(), [](const Leaf& a, const Leaf& b) {
    if (a.bucket != b.bucket) return a.bucket < b.bucket;
    const int c = std::memcmp(a.id.data(), b.id.data(), 32);
    return c != 0 ? c < 0 : a.seq < b.seq;
  });
  size_t kept = 0;
  for (size_t i = 0; i < leaves.size(); ++i) {
    // Repeats are dropped before zeros are tested: an id given as (5, 0) and later as (0, 0) must
    // vanish, not fall back to its earlier entry.
    if (i + 1 < leaves.size() && leaves[i + 1].id == leaves[i].id) continue;
    if (leaves[i].balance == 0 && leaves[i].nonce == 0) continue;
    leaves[kept++] = leaves[i];
  }
  leaves.resize(kept);
  leaves.shrink_to_fit();
  tree.leaf_count_ = leaves.size();

  // Hand each level-12 partition its contiguous run of leaves.
  std::vector<size_t> start(kPartitions + 1, 0);
  // Counts are stored one place up so that the running sum turns them into starts. With 2, 0 and 3
  // leaves in the first partitions, start becomes 0, 2, 2, 5, and partition p owns [start[p],
  // start[p + 1]).
  for (const Leaf& l : leaves) ++start[(l.bucket >> kPartitionLevel) + 1];
  for (uint32_t p = 0; p < kPartitions; ++p) start[p + 1] += start[p];
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, kPartitions, 1024), [&](const tbb::blocked_range<uint32_t>& r) {
    for (uint32_t p = r.begin(); p < r.end(); ++p)
      if (start[p] != start[p + 1]) s.parts[p].assign(leaves.begin() + start[p], leaves.begin() + start[p + 1]);
  });
  std::vector<Leaf>().swap(leaves);

  // Level 12 from the leaves, then every cached level from the one below, each level in parallel.
  std::vector<uint32_t> all(kPartitions);
  for (uint32_t p = 0; p < kPartitions; ++p) all[p] = p;
  tree.refresh_level12(all, true);
  for (unsigned level = FIRST_CACHED_LEVEL; level <= ACCOUNT_TREE_DEPTH; ++level) {
    const uint32_t count = uint32_t{1} << (ACCOUNT_TREE_DEPTH - level);
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, count, 2048), [&](const tbb::blocked_range<uint32_t>& r) {
      std::vector<uint32_t> parents;
      for (uint32_t p = r.begin(); p < r.end(); ++p) {
        // A parent with two empty children is E[level] by definition, so it is marked absent
        // without hashing. parallel_for returns only when the whole level is done, so these flags
        // are final for the next one.
        const bool any = level == FIRST_CACHED_LEVEL ? !s.parts[2 * p].empty() || !s.parts[2 * p + 1].empty()
                                                     : s.present(level - 1, 2 * p) || s.present(level - 1, 2 * p + 1);
        if (any)
          parents.push_back(p);
        else
          s.upper_present[upper_offset(level) + p] = 0;
      }
      tree.hash_parents(level, parents);
    });
  }
  return tree;
}

}  // namespace pb
