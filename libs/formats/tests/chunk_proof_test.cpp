#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "formats/chunk_proof.hpp"

namespace pb {
namespace {

Hash32 h(std::string_view hex) { return *hex32_any_case(hex); }

Bytes object_of(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

ByteView chunk_of(const Bytes& obj, uint32_t index) {
  const size_t off = size_t{index} * 256;
  return ByteView(obj).subspan(off, std::min<size_t>(256, obj.size() - off));
}

// Three chunks (256, 256 and 88 bytes of i % 251). Hashes made with b3sum:
//   leaf(i):      printf '<i BE32><len BE32><chunk>' | b3sum --derive-key "ZOLT storage leaf v1"
//   branch(l, r): printf '<l><r>' | b3sum --derive-key "ZOLT storage branch v1"
struct ThreeChunks {
  Bytes obj = object_of(600);
  Hash32 l0 = h("cda21baa3474a875a89cd1fb4e277bbdc9103504d02cfb3c24c225cf7a867ad8");
  Hash32 l1 = h("b1ae37cbdd5953e74a40b90b3152ad3bba77de20a641246542ec4b40b3615015");
  Hash32 l2 = h("07e46c03c499083da1a620cb74b1b74c7931098cfc27b1ff92a936f857fcf706");
  Hash32 b01 = h("cf09a7557890fc78a1e633c97a0ce3cb7b3faf3f2a6c0ea535cdcf77de1c0450");
  Hash32 b22 = h("bce7e5845da2b8a8929e8083c2888a2cab8652520c83470a7f86aecccffcbd12");
  Hash32 root = h("d8525abf0f5e9078eb98841fade6373b92150761e0f0e03b9d3bf6306824e4cf");
};

TEST(ChunkProof, IndependentVectorsOfThreeChunks) {
  ThreeChunks t;
  EXPECT_EQ(chunk_leaf(0, chunk_of(t.obj, 0)), t.l0);
  EXPECT_EQ(chunk_leaf(2, chunk_of(t.obj, 2)), t.l2);
  EXPECT_EQ(chunk_branch(t.l2, t.l2), t.b22);
  auto tree = ChunkTree::build(t.obj);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->root(), t.root);
  EXPECT_EQ(tree->proof(0), (std::vector<Hash32>{t.l1, t.b22}));
  EXPECT_EQ(tree->proof(1), (std::vector<Hash32>{t.l0, t.b22}));
  // Node 2 is the odd last node of its level: its proof repeats it.
  EXPECT_EQ(tree->proof(2), (std::vector<Hash32>{t.l2, t.b01}));
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_TRUE(verify_chunk_proof(t.root, 600, i, chunk_of(t.obj, i), tree->proof(i), 8192)) << i;
}

TEST(ChunkProof, OddLastNodeMustRepeatItself) {
  ThreeChunks t;
  const ByteView c2 = chunk_of(t.obj, 2);
  for (const Hash32& first : {t.l0, t.l1, t.b01, t.b22, Hash32{}}) {
    const std::vector<Hash32> sib{first, t.b01};
    EXPECT_FALSE(verify_chunk_proof(t.root, 600, 2, c2, sib, 8192));
  }
}

TEST(ChunkProof, SingleChunkObjects) {
  // printf '\0\0\0\0\0\0\0\3abc' | b3sum --derive-key "ZOLT storage leaf v1"
  const Hash32 abc = h("d8b564cd72f62c06192753f97c58bb149547ba8a96a7704b20ba61c96aa573a8");
  EXPECT_TRUE(verify_chunk_proof(abc, 3, 0, as_bytes("abc"), {}, 8192));
  EXPECT_FALSE(verify_chunk_proof(abc, 3, 0, as_bytes("abd"), {}, 8192));
  const Hash32 extra{};
  EXPECT_FALSE(verify_chunk_proof(abc, 3, 0, as_bytes("abc"), std::span(&extra, 1), 8192));

  const Bytes full = object_of(256);
  EXPECT_TRUE(verify_chunk_proof(chunk_leaf(0, full), 256, 0, full, {}, 8192));
}

// Every index of trees of 1 to 40 chunks (the last chunk short or full) verifies; a changed,
// extra or missing sibling fails.
TEST(ChunkProof, EveryIndexOfTreesUpToFortyChunks) {
  for (uint32_t n = 1; n <= 40; ++n) {
    for (uint32_t tail : {1u, 256u}) {
      const uint32_t size = (n - 1) * 256 + tail;
      const Bytes obj = object_of(size);
      auto tree = ChunkTree::build(obj);
      ASSERT_TRUE(tree);
      ASSERT_EQ(tree->chunk_count(), n);
      for (uint32_t i = 0; i < n; ++i) {
        const ByteView chunk = chunk_of(obj, i);
        std::vector<Hash32> sib = tree->proof(i);
        ASSERT_TRUE(verify_chunk_proof(tree->root(), size, i, chunk, sib, 1 << 20)) << n << "/" << i;
        for (size_t k = 0; k < sib.size(); ++k) {
          std::vector<Hash32> bad = sib;
          bad[k][k % 32] ^= 0x01;
          EXPECT_FALSE(verify_chunk_proof(tree->root(), size, i, chunk, bad, 1 << 20)) << n << "/" << i;
        }
        std::vector<Hash32> longer = sib;
        longer.push_back(tree->root());
        EXPECT_FALSE(verify_chunk_proof(tree->root(), size, i, chunk, longer, 1 << 20));
        if (!sib.empty()) {
          std::vector<Hash32> shorter(sib.begin(), sib.end() - 1);
          EXPECT_FALSE(verify_chunk_proof(tree->root(), size, i, chunk, shorter, 1 << 20));
        }
        // The leaf binds the index: the same proof of the same bytes at another index fails.
        const uint32_t other = (i + 1) % n;
        if (n > 1 && chunk.size() == 256 && chunk_of(obj, other).size() == 256) {
          EXPECT_FALSE(verify_chunk_proof(tree->root(), size, other, chunk, sib, 1 << 20));
        }
      }
    }
  }
}

TEST(ChunkProof, SizeIndexAndLengthRules) {
  const Bytes obj = object_of(257);
  auto tree = ChunkTree::build(obj);
  ASSERT_TRUE(tree);
  const Hash32 root = tree->root();
  const std::vector<Hash32> p0 = tree->proof(0), p1 = tree->proof(1);
  ASSERT_EQ(p0, std::vector<Hash32>{chunk_leaf(1, chunk_of(obj, 1))});
  ASSERT_EQ(p1, std::vector<Hash32>{chunk_leaf(0, chunk_of(obj, 0))});
  Bytes padded(256, 0);
  padded[0] = obj[256];
  struct Case {
    const char* what;
    uint32_t size, index;
    ByteView chunk;
    const std::vector<Hash32>* sib;
    uint32_t limit;
    bool ok;
  } cases[] = {
      {"valid, size equal to the limit", 257, 1, chunk_of(obj, 1), &p1, 257, true},
      {"size above the limit", 257, 1, chunk_of(obj, 1), &p1, 256, false},
      {"size 0", 0, 0, ByteView{}, &p0, 8192, false},
      {"index past the last chunk", 257, 2, chunk_of(obj, 1), &p1, 8192, false},
      {"short last chunk padded with zeros", 257, 1, padded, &p1, 8192, false},
      {"full chunk cut short", 257, 0, chunk_of(obj, 0).first(255), &p0, 8192, false},
      {"another size with the same chunk count", 300, 1, chunk_of(obj, 1), &p1, 8192, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_chunk_proof(root, c.size, c.index, c.chunk, *c.sib, c.limit), c.ok) << c.what;

  // The top of the size range: 2^24 chunks, 24 siblings, a last chunk of 255 bytes. Only the
  // arithmetic is under test here (no overflow), so the hashes are wrong and the answer false.
  const Bytes last(255, 7);
  const std::vector<Hash32> sib24(24);
  EXPECT_FALSE(verify_chunk_proof(root, UINT32_MAX, (1u << 24) - 1, last, sib24, UINT32_MAX));
}

TEST(ChunkProof, EmptyObjectHasNoTree) { EXPECT_FALSE(ChunkTree::build(ByteView{})); }

}  // namespace
}  // namespace pb
