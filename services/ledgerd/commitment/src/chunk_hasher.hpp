#pragma once
// BLAKE3 in derive-key mode for the trees' short inputs, without the streaming hasher.
//
// Every tree hash input fits in one BLAKE3 chunk (node pairs are exactly one 64-byte block, bucket
// leaves 48 bytes each), so its hash is a handful of calls of the compression function keyed with
// the context key. Going straight to the compression function saves copying and finalising a
// ~1.9 KB streaming hasher per node, and the library's many-input routine hashes up to 16
// independent blocks at once with SIMD. Results are bit for bit those of DeriveKey (tests compare
// them); inputs longer than one chunk fall back to the streaming hasher.

#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "common/hash.hpp"

namespace pb::tree_hash {

class ChunkHasher {
 public:
  explicit ChunkHasher(std::string_view context);

  Hash32 operator()(ByteView input) const;
  // The hash of left ‖ right.
  Hash32 pair(const Hash32& left, const Hash32& right) const;
  // Hashes n independent 64-byte inputs: out[32*i..] = hash(inputs[i][0..64]).
  void many_blocks(const uint8_t* const* inputs, size_t n, uint8_t* out) const;
  // Hashes n 64-byte inputs stored back to back: out[32*i..] = hash(in[64*i..64*i+64]). `out` may
  // equal `in` (each output lands before the input it came from is needed again).
  void many_contiguous(const uint8_t* in, size_t n, uint8_t* out) const;

 private:
  uint32_t key_[8];
  DeriveKey fallback_;
};

}  // namespace pb::tree_hash
