#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "ledgerd/commitment/account_tree.hpp"

namespace pb {
namespace {

Hash32 hex_hash(std::string_view hex) { return *hex32_lower(hex); }

Key32 id_from(uint64_t n, uint8_t tag = 0x77) {
  Key32 k{};
  k[0] = tag;
  const auto b = be64_bytes(n);
  std::copy(b.begin(), b.end(), k.begin() + 24);
  return k;
}

// Two ids whose bucket indices are equal (0x4d3d4c71), found once by a search over ids of this
// form; the test below checks that they share a bucket.
const Key32 kSameBucketA = id_from(60628, 0x5a);
const Key32 kSameBucketB = id_from(81330, 0x5a);

// Values from an independent computation: b3sum --derive-key over hand-built inputs (E[L] by
// hashing E[L-1] twice, bucket hashes over id ‖ balance u64 BE ‖ nonce u64 BE, roots by folding the
// bucket hash with E[0..31] by the bits of the bucket index), driven by a Python script.
TEST(AccountTree, MatchesIndependentVectors) {
  const auto& e = empty_account_hashes();
  EXPECT_EQ(e[0], Hash32{});
  EXPECT_EQ(to_hex(e[1]), "5ab0596f83cddc2bb7856741c42a6a90c2201a5355132af992e069ec1ce7f364");
  EXPECT_EQ(to_hex(e[12]), "3613d644eec8e8902bbc06137a8546cc28b9288eece0d68173d2c46e5409f2dc");
  EXPECT_EQ(to_hex(e[13]), "948306cfc44d72de4767722ddd402d4e67b29df26730cea6c00bf90c331ac8c1");
  EXPECT_EQ(to_hex(e[32]), "0932e8e06f1fd3fda25f45e93ae599be8059b7bfefd0c3bfad969ccc8bf33079");

  Key32 id;
  for (int i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(i + 1);
  const uint32_t bucket = account_bucket_index(id);
  EXPECT_EQ(bucket, 0xe2f32c74u);
  const AccountLeaf leaf{id, 1000, 7};
  EXPECT_EQ(to_hex(account_bucket_hash({&leaf, 1})),
            "b4d9a771bcbfb40a6034d52c4374dcb2d208d779f8b619609e33c0079d7971ed");
  EXPECT_EQ(account_bucket_hash({}), Hash32{});

  AccountTree tree;
  EXPECT_EQ(tree.account_tree_root(), e[32]);
  EXPECT_EQ(tree.put_account_leaf(id, 1000, 7), bucket);
  tree.update_account_levels({bucket});
  EXPECT_EQ(tree.account_tree_root(), hex_hash("b390121f5c43fdc157ae6f0b253ce9902a68b33a1d7651befd4eee66c2833b3c"));
  // Bit 31 of the bucket is set: the path runs through the right half under the root.
  EXPECT_TRUE(tree.account_node(31, 1).has_value());
  EXPECT_FALSE(tree.account_node(31, 0).has_value());
  EXPECT_EQ(tree.account_subtree_hash(0, bucket), account_bucket_hash({&leaf, 1}));
  EXPECT_FALSE(tree.account_node(12, (bucket >> 12) ^ 1).has_value());
  // Back at (0, 0) the account leaves the tree.
  tree.put_account_leaf(id, 0, 0);
  tree.update_account_levels({bucket});
  EXPECT_EQ(tree.account_tree_root(), e[32]);
  EXPECT_EQ(tree.size(), 0u);
}

TEST(AccountTree, TwoAccountsInOneBucket) {
  ASSERT_EQ(account_bucket_index(kSameBucketA), 0x4d3d4c71u);
  ASSERT_EQ(account_bucket_index(kSameBucketB), 0x4d3d4c71u);
  AccountTree tree;
  // Put in the opposite of id order: the bucket is hashed in id order all the same.
  const uint32_t b1 = tree.put_account_leaf(kSameBucketB, 0, 9);
  const uint32_t b2 = tree.put_account_leaf(kSameBucketA, 5, 0);
  tree.update_account_levels({b1, b2});
  EXPECT_EQ(to_hex(tree.account_subtree_hash(0, b1)),
            "b6fef861f47435eb2d580f8fc1122a3e76ef9568411a8b74eadeaa9bc619a398");
  EXPECT_EQ(to_hex(tree.account_tree_root()), "9a9a99e00964110774ff3b629e91619c425910e67820dde309838a5635301c9c");
  EXPECT_EQ(tree.size(), 2u);
  // The same account put twice keeps one leaf with the later values.
  tree.update_account_levels({tree.put_account_leaf(kSameBucketA, 1, 1), tree.put_account_leaf(kSameBucketA, 5, 0)});
  EXPECT_EQ(to_hex(tree.account_tree_root()), "9a9a99e00964110774ff3b629e91619c425910e67820dde309838a5635301c9c");
  EXPECT_EQ(tree.size(), 2u);
  // A nonce change alone changes the root.
  tree.update_account_levels({tree.put_account_leaf(kSameBucketA, 5, 1)});
  EXPECT_NE(to_hex(tree.account_tree_root()), "9a9a99e00964110774ff3b629e91619c425910e67820dde309838a5635301c9c");
}

// A plain level-by-level tree straight from the definition, with the streaming hasher.
class ReferenceTree {
 public:
  void put(const Key32& id, uint64_t balance, uint64_t nonce) {
    static const DeriveKey path("ZOLT account path v1");
    const Hash32 h = path(id);
    const uint32_t b = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    auto& bucket = buckets_[b];
    bucket.erase(id);
    if (balance || nonce) bucket[id] = {balance, nonce};
    if (bucket.empty()) buckets_.erase(b);
  }

  std::vector<AccountLeaf> leaves() const {
    std::vector<AccountLeaf> out;
    for (const auto& [b, bucket] : buckets_)
      for (const auto& [id, v] : bucket) out.push_back(AccountLeaf{id, v.first, v.second});
    return out;
  }

  Hash32 root() const {
    static const DeriveKey bucket_ctx("ZOLT account bucket v1");
    static const DeriveKey node_ctx("ZOLT account node v1");
    std::vector<Hash32> empty(33);
    for (int l = 1; l <= 32; ++l) empty[l] = node_ctx({empty[l - 1], empty[l - 1]});
    std::map<uint64_t, Hash32> level;
    for (const auto& [b, bucket] : buckets_) {
      Blake3 h = bucket_ctx.hasher();
      for (const auto& [id, v] : bucket) {
        h.update(id);
        h.update_be64(v.first);
        h.update_be64(v.second);
      }
      level[b] = h.finalize();
    }
    for (int l = 0; l < 32; ++l) {
      std::map<uint64_t, Hash32> up;
      for (const auto& [i, h] : level) {
        if (up.count(i >> 1)) continue;
        const uint64_t left = i & ~uint64_t{1};
        const auto li = level.find(left);
        const auto ri = level.find(left + 1);
        up[i >> 1] = node_ctx({li == level.end() ? empty[l] : li->second, ri == level.end() ? empty[l] : ri->second});
      }
      level = std::move(up);
    }
    return level.empty() ? empty[32] : level.begin()->second;
  }

 private:
  std::map<uint32_t, std::map<Key32, std::pair<uint64_t, uint64_t>>> buckets_;
};

TEST(AccountTree, IncrementalUpdatesMatchReferenceAndRebuild) {
  std::mt19937_64 rng(12345);
  ReferenceTree ref;
  AccountTree tree;
  std::vector<uint32_t> pending;
  const uint64_t kIds = 12000;
  for (int round = 0; round < 4; ++round) {
    for (int op = 0; op < 6000; ++op) {
      const Key32 id = id_from(rng() % kIds);
      // About one write in eight empties the account again.
      const uint64_t balance = rng() % 8 == 0 ? 0 : rng() % 1000;
      const uint64_t nonce = rng() % 3 == 0 ? rng() % 5 : 0;
      ref.put(id, balance, nonce);
      pending.push_back(tree.put_account_leaf(id, balance, nonce));
      // Changes are handed to update_account_levels in groups of random size.
      if (rng() % 500 == 0) {
        tree.update_account_levels(std::move(pending));
        pending.clear();
      }
    }
    // Include the two ids that share a bucket in the mix.
    ref.put(kSameBucketA, round + 1, 0);
    ref.put(kSameBucketB, round % 2, round);
    pending.push_back(tree.put_account_leaf(kSameBucketA, round + 1, 0));
    pending.push_back(tree.put_account_leaf(kSameBucketB, round % 2, round));
    tree.update_account_levels(std::move(pending));
    pending.clear();
    const Hash32 root = ref.root();
    ASSERT_EQ(tree.account_tree_root(), root) << "round " << round;
    ASSERT_EQ(tree.size(), ref.leaves().size());

    // The one-pass build gives the same root and the same cached levels.
    std::vector<AccountLeaf> all = ref.leaves();
    std::shuffle(all.begin(), all.end(), rng);
    all.push_back(AccountLeaf{id_from(kIds + 1), 0, 0});  // left out
    AccountTree built = AccountTree::build(all);
    ASSERT_EQ(built.account_tree_root(), root);
    for (const AccountLeaf& leaf : ref.leaves()) {
      const uint32_t b = account_bucket_index(leaf.id);
      for (unsigned level = FIRST_CACHED_LEVEL; level <= ACCOUNT_TREE_DEPTH; level += 3)
        ASSERT_EQ(built.account_node(level, b >> level), tree.account_node(level, b >> level));
      ASSERT_EQ(built.account_node(12, b >> 12), tree.account_node(12, b >> 12));
    }
    // Incremental updates on a built tree continue exactly like the fresh one.
    const Key32 extra = id_from(kIds + 2);
    ref.put(extra, 42, 0);
    tree.update_account_levels({tree.put_account_leaf(extra, 42, 0)});
    built.update_account_levels({built.put_account_leaf(extra, 42, 0)});
    ASSERT_EQ(built.account_tree_root(), tree.account_tree_root());
  }
}

TEST(AccountTree, BuildKeepsTheLaterOfRepeatedIds) {
  const Key32 a = id_from(1), b = id_from(2);
  AccountTree put;
  put.update_account_levels({put.put_account_leaf(a, 3, 0), put.put_account_leaf(b, 4, 0)});
  EXPECT_EQ(AccountTree::build({{a, 9, 9}, {b, 4, 0}, {a, 3, 0}}).account_tree_root(), put.account_tree_root());
  // A later (0, 0) removes the account.
  AccountTree only_b;
  only_b.update_account_levels({only_b.put_account_leaf(b, 4, 0)});
  EXPECT_EQ(AccountTree::build({{a, 3, 0}, {b, 4, 0}, {a, 0, 0}}).account_tree_root(), only_b.account_tree_root());
  EXPECT_EQ(AccountTree::build({}).account_tree_root(), empty_account_hashes()[32]);
}

TEST(AccountTree, CachedNodesAreWhatTheUpperLevelsUse) {
  AccountTree tree;
  const Key32 id = id_from(5);
  const uint32_t b = tree.put_account_leaf(id, 1, 0);
  tree.update_account_levels({b});
  const Hash32 root = tree.account_tree_root();
  // Overwriting a cached node is seen by the next update above it; lower levels cannot be cached.
  Hash32 fake{};
  fake.fill(0x42);
  tree.cache_account_node(20, b >> 20, fake);
  EXPECT_EQ(tree.account_node(20, b >> 20), fake);
  tree.cache_account_node(5, b >> 5, fake);
  EXPECT_NE(tree.account_node(5, b >> 5), fake);
  // An update over the bucket recomputes every cached level on its path: the forged node goes.
  tree.update_account_levels({b});
  EXPECT_EQ(tree.account_tree_root(), root);
  tree.cache_account_node(32, 0, std::nullopt);
  EXPECT_EQ(tree.account_tree_root(), empty_account_hashes()[32]);
}

}  // namespace
}  // namespace pb
