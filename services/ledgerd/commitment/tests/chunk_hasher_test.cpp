#include "chunk_hasher.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/encoding.hpp"

namespace pb::tree_hash {
namespace {

TEST(ChunkHasher, EqualsStreamingDeriveKeyForEveryLength) {
  const ChunkHasher fast("ZOLT account bucket v1");
  const DeriveKey slow("ZOLT account bucket v1");
  Bytes data(1100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  // Every length up to one chunk and a little past it (the fallback).
  for (size_t n = 0; n <= data.size(); ++n) {
    const ByteView in(data.data(), n);
    ASSERT_EQ(fast(in), slow(in)) << n;
  }
}

TEST(ChunkHasher, PairsAndManyAgree) {
  const ChunkHasher h("ZOLT account node v1");
  // b3sum --derive-key "ZOLT account node v1" over 64 zero bytes.
  EXPECT_EQ(to_hex(h.pair(Hash32{}, Hash32{})), "5ab0596f83cddc2bb7856741c42a6a90c2201a5355132af992e069ec1ce7f364");
  // Many inputs at once (more than one SIMD batch and a ragged tail) equal one-by-one pairs,
  // also when the output overwrites the input.
  const size_t n = 150;
  std::vector<Hash32> in(2 * n);
  for (size_t i = 0; i < in.size(); ++i) in[i].fill(static_cast<uint8_t>(i));
  std::vector<Hash32> out(n);
  h.many_contiguous(reinterpret_cast<const uint8_t*>(in.data()), n, reinterpret_cast<uint8_t*>(out.data()));
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], h.pair(in[2 * i], in[2 * i + 1])) << i;
  h.many_contiguous(reinterpret_cast<const uint8_t*>(in.data()), n, reinterpret_cast<uint8_t*>(in.data()));
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(in[i], out[i]) << i;
}

}  // namespace
}  // namespace pb::tree_hash
