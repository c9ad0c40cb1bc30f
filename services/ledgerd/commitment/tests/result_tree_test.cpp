#include <gtest/gtest.h>

#include <vector>

#include "common/encoding.hpp"
#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/commitment/result_tree.hpp"

namespace pb {
namespace {

Hash32 h(std::string_view hex) { return *hex32_lower(hex); }

// b3sum vectors: a leaf is b3sum --derive-key "ZOLT result leaf v1" over (b3sum of the bytes) ‖
// position u32 BE ‖ min(code, 255); nodes are b3sum --derive-key "ZOLT result node v1" over
// left ‖ right (inputs assembled by a Python script).
const Hash32 kL0 = h("20092fc75510a4edf6dede89fe6de06c279c40020aea419a19bfec7895b8f6aa");  // "abc", 0, code 0
const Hash32 kL1 = h("ba55c0c12122ba4711d6c6295e4a23523eac4614f9607f8a86dd76db9ad38704");  // "tx-1", 1, code 1
const Hash32 kL2 = h("20a2b5845b6b0ac47d58d93557f2b9f4904da098a209dcb4d69ad179f334977c");  // "abc", 2, code 1000
const Hash32 kN01 = h("4c92d1db9d0eef4ff04f214b72415b42188cb837cbd20a8b6ba21bbad9bd29a1");
const Hash32 kRoot3 = h("dbe44b998cc9fa0846363b61eabdc3864e6364088e927f0d2643b0383c07d92b");

TEST(ResultTree, LeavesAndThreeLeafTreeMatchVectors) {
  EXPECT_EQ(result_leaf(as_bytes("abc"), 0, 0), kL0);
  EXPECT_EQ(result_leaf(as_bytes("tx-1"), 1, 1), kL1);
  EXPECT_EQ(result_leaf(as_bytes("abc"), 2, 1000), kL2);
  // Codes from 255 up are one code; 1 is not 1,000; the position is part of the leaf.
  EXPECT_EQ(result_leaf(as_bytes("abc"), 2, 255), kL2);
  EXPECT_EQ(result_leaf(as_bytes("abc"), 2, UINT32_MAX), kL2);
  EXPECT_NE(result_leaf(as_bytes("abc"), 2, 1), kL2);
  EXPECT_NE(result_leaf(as_bytes("abc"), 0, 1000), kL2);

  const std::vector<Hash32> leaves = {kL0, kL1, kL2};
  EXPECT_EQ(result_node_hash(kL0, kL1), kN01);
  EXPECT_EQ(result_root(leaves), kRoot3);
  EXPECT_EQ(result_path(leaves, 2), (std::vector<Hash32>{kN01}));
  EXPECT_EQ(result_path(leaves, 0), (std::vector<Hash32>{kL1, kL2}));
  EXPECT_EQ(result_root({}), Hash32{});
  EXPECT_EQ(result_root(std::vector<Hash32>{kL1}), kL1);
  EXPECT_TRUE(result_path(std::vector<Hash32>{kL1}, 0).empty());
}

// The recursive split at the largest power of two below n, straight from the definition.
Hash32 split_root(std::span<const Hash32> l) {
  if (l.empty()) return Hash32{};
  if (l.size() == 1) return l[0];
  size_t k = 1;
  while (k * 2 < l.size()) k *= 2;
  return result_node_hash(split_root(l.subspan(0, k)), split_root(l.subspan(k)));
}
std::vector<Hash32> split_path(std::span<const Hash32> l, size_t b) {
  if (l.size() <= 1) return {};
  size_t k = 1;
  while (k * 2 < l.size()) k *= 2;
  std::vector<Hash32> p = b < k ? split_path(l.subspan(0, k), b) : split_path(l.subspan(k), b - k);
  p.push_back(b < k ? split_root(l.subspan(k)) : split_root(l.subspan(0, k)));
  return p;
}

TEST(ResultTree, BottomUpEqualsTheRecursiveSplit) {
  std::vector<Hash32> leaves;
  for (uint32_t n = 1; n <= 40; ++n) {
    leaves.push_back(result_leaf(as_bytes("t"), n - 1, n));
    ASSERT_EQ(result_root(leaves), split_root(leaves)) << n;
    for (uint32_t b = 0; b < n; ++b) {
      const RootAndPath rp = result_root_and_path(leaves, b);
      ASSERT_EQ(rp.root, split_root(leaves));
      ASSERT_EQ(rp.path, split_path(leaves, b)) << n << " " << b;
    }
  }
  // Five leaves: leaf 4 has the single sibling root(L0..L3), leaf 0 three siblings.
  const std::span<const Hash32> five(leaves.data(), 5);
  EXPECT_EQ(result_path(five, 4), (std::vector<Hash32>{split_root(five.subspan(0, 4))}));
  EXPECT_EQ(result_path(five, 0).size(), 3u);
}

TEST(ResultTree, ProofEncoding) {
  EXPECT_EQ(to_hex(encode_result_proof(0, 1, {})), "000000000000000100");
  EXPECT_EQ(to_hex(encode_result_proof(0x01020304, 0xa0b0c0d0, std::vector<Hash32>{kL0, kL1})),
            "01020304a0b0c0d002" + to_hex(kL0) + to_hex(kL1));
}

class ResultProofTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(create_commitment_schema(conn_)); }
  void store(uint64_t height, int64_t results, const std::vector<Hash32>& leaves) {
    auto c = conn_.prepare("INSERT INTO commitments(height,account_root,result_root,results) VALUES(?1,X'',X'',?2)");
    ASSERT_TRUE(c->bind_int64(1, static_cast<int64_t>(height)));
    ASSERT_TRUE(c->bind_int64(2, results));
    ASSERT_TRUE(c->run());
    for (size_t i = 0; i < leaves.size(); ++i) {
      auto l = conn_.prepare("INSERT INTO result_leaves(height,idx,leaf) VALUES(?1,?2,?3)");
      ASSERT_TRUE(l->bind_int64(1, static_cast<int64_t>(height)));
      ASSERT_TRUE(l->bind_int64(2, static_cast<int64_t>(i)));
      ASSERT_TRUE(l->bind_blob(3, leaves[i]));
      ASSERT_TRUE(l->run());
    }
  }
  db::Connection conn_ = std::move(*db::Connection::open_memory());
};

TEST_F(ResultProofTable, ReadsProofsBack) {
  store(7, 3, {kL0, kL1, kL2});
  auto p = result_proof(conn_, 7, 0);
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->leaf, kL0);
  EXPECT_EQ((*p)->result_root, kRoot3);
  EXPECT_EQ((*p)->siblings, (std::vector<Hash32>{kL1, kL2}));
  EXPECT_EQ((*p)->leaf_count, 3u);
  // Position equal to the count, an unknown height: absent, not an error.
  EXPECT_FALSE(result_proof(conn_, 7, 3)->has_value());
  EXPECT_FALSE(result_proof(conn_, 8, 0)->has_value());
  // One transaction: no siblings, a 9-byte proof.
  store(9, 1, {kL2});
  auto one = result_proof(conn_, 9, 0);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->result_root, kL2);
  EXPECT_EQ(encode_result_proof(0, (*one)->leaf_count, (*one)->siblings).size(), 9u);
  // An empty block has no valid position.
  store(10, 0, {});
  EXPECT_FALSE(result_proof(conn_, 10, 0)->has_value());
  // A count past the stored leaves: positions without a row are absent; a huge count saturates.
  store(11, 5'000'000'000, {kL0});
  auto big = result_proof(conn_, 11, 0);
  ASSERT_TRUE(big && big->has_value());
  EXPECT_EQ((*big)->leaf_count, UINT32_MAX);
  EXPECT_FALSE(result_proof(conn_, 11, 1)->has_value());
}

TEST_F(ResultProofTable, DamagedRowsAreErrors) {
  store(7, 2, {kL0, kL1});
  ASSERT_TRUE(conn_.execute_batch("UPDATE result_leaves SET leaf=X'0102' WHERE idx=1"));
  auto bad = result_proof(conn_, 7, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "SELECT leaf FROM result_leaves WHERE height=?1 ORDER BY idx: invalid blob size 2 at index 0 (leaf), "
            "expected 32 bytes");
  ASSERT_TRUE(conn_.execute_batch("UPDATE commitments SET results='x'"));
  EXPECT_FALSE(result_proof(conn_, 7, 0));
}

}  // namespace
}  // namespace pb
