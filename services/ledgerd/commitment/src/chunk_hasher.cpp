#include "chunk_hasher.hpp"

#include <blake3.h>

#include <cstring>
#include <string>

// The BLAKE3 C library's own single-block compression and many-input routines (declared in its
// internal header, which is C only; their signatures are stable across 1.x releases).
extern "C" {
void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                              uint64_t counter, uint8_t flags);
void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                      uint8_t* out);
}

namespace pb::tree_hash {

namespace {

// Flags of the BLAKE3 compression function.
constexpr uint8_t kChunkStart = 1 << 0;
constexpr uint8_t kChunkEnd = 1 << 1;
constexpr uint8_t kRoot = 1 << 3;
constexpr uint8_t kDeriveKeyMaterial = 1 << 6;

void store_words(const uint32_t cv[8], uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(cv[i]);
    out[4 * i + 1] = static_cast<uint8_t>(cv[i] >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(cv[i] >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(cv[i] >> 24);
  }
}

}  // namespace

ChunkHasher::ChunkHasher(std::string_view context) : fallback_(context) {
  // The context key is what the streaming hasher derives from the context text.
  const std::string ctx(context);
  blake3_hasher h;
  blake3_hasher_init_derive_key(&h, ctx.c_str());
  std::memcpy(key_, h.key, sizeof key_);
}

Hash32 ChunkHasher::operator()(ByteView input) const {
  if (input.size() > BLAKE3_CHUNK_LEN) return fallback_(input);
  uint32_t cv[8];
  std::memcpy(cv, key_, sizeof cv);
  const size_t blocks = input.empty() ? 1 : (input.size() + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t offset = b * BLAKE3_BLOCK_LEN;
    const size_t len = std::min<size_t>(BLAKE3_BLOCK_LEN, input.size() - offset);
    uint8_t block[BLAKE3_BLOCK_LEN] = {};
    if (len) std::memcpy(block, input.data() + offset, len);
    uint8_t flags = kDeriveKeyMaterial;
    if (b == 0) flags |= kChunkStart;
    if (b + 1 == blocks) flags |= kChunkEnd | kRoot;
    blake3_compress_in_place(cv, block, static_cast<uint8_t>(len), 0, flags);
  }
  Hash32 out;
  store_words(cv, out.data());
  return out;
}

Hash32 ChunkHasher::pair(const Hash32& left, const Hash32& right) const {
  uint8_t block[64];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  uint32_t cv[8];
  std::memcpy(cv, key_, sizeof cv);
  blake3_compress_in_place(cv, block, 64, 0, kDeriveKeyMaterial | kChunkStart | kChunkEnd | kRoot);
  Hash32 out;
  store_words(cv, out.data());
  return out;
}

void ChunkHasher::many_blocks(const uint8_t* const* inputs, size_t n, uint8_t* out) const {
  if (n == 0) return;
  blake3_hash_many(inputs, n, 1, key_, 0, false, kDeriveKeyMaterial | kRoot, kChunkStart, kChunkEnd, out);
}

void ChunkHasher::many_contiguous(const uint8_t* in, size_t n, uint8_t* out) const {
  // In batches small enough for a stack array of pointers; output i never overlaps inputs > i.
  constexpr size_t kBatch = 64;
  const uint8_t* ptrs[kBatch];
  uint8_t tmp[kBatch * 32];
  for (size_t done = 0; done < n; done += kBatch) {
    const size_t m = std::min(kBatch, n - done);
    for (size_t i = 0; i < m; ++i) ptrs[i] = in + 64 * (done + i);
    many_blocks(ptrs, m, tmp);
    std::memcpy(out + 32 * done, tmp, 32 * m);
  }
}

}  // namespace pb::tree_hash
