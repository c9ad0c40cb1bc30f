#pragma once
// The block's running effects hash: BLAKE3 in derive-key mode with the context "ZOLT private bank
// block v1". The block's applier creates one per block and finishes it into the application hash;
// everything the block changes is fed into it as tagged records, in apply order, with no framing
// or length between records (each record's layout is fixed by the code that writes it).

#include "common/bytes.hpp"
#include "common/hash.hpp"

namespace pb {

class EffectsHasher {
 public:
  EffectsHasher();
  // Appends bytes to the hashed stream.
  EffectsHasher& feed(ByteView bytes) {
    hasher_.update(bytes);
    return *this;
  }
  template <size_t N>
  EffectsHasher& feed(const std::array<uint8_t, N>& bytes) {
    return feed(ByteView(bytes));
  }
  EffectsHasher& feed_u8(uint8_t v) { return feed(ByteView(&v, 1)); }
  EffectsHasher& feed_be32(uint32_t v) { return feed(be32_bytes(v)); }
  EffectsHasher& feed_be64(uint64_t v) { return feed(be64_bytes(v)); }
  // The hash of everything fed so far; feeding may go on afterwards.
  Hash32 finalize() const { return hasher_.finalize(); }

 private:
  Blake3 hasher_;
};

}  // namespace pb
