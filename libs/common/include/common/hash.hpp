#pragma once
// BLAKE3 (plain and key-derivation mode) and SHA-256.
//
// Key-derivation contexts are prepared once: a DeriveKey holds a hasher already initialised with
// its context, and every use copies it (a few hundred bytes) instead of hashing the context again.
// Keep them as function-local statics: `static const DeriveKey kBlock("ZOLT block v2");`.

#include <blake3.h>

#include <initializer_list>
#include <string_view>

#include "common/bytes.hpp"

namespace pb {

class Blake3 {
 public:
  Blake3();  // plain hashing mode
  Blake3& update(ByteView b) {
    blake3_hasher_update(&h_, b.data(), b.size());
    return *this;
  }
  Blake3& update(std::string_view s) { return update(as_bytes(s)); }
  template <size_t N>
  Blake3& update(const std::array<uint8_t, N>& a) {
    return update(ByteView(a));
  }
  Blake3& update_be64(uint64_t v) { return update(be64_bytes(v)); }
  Blake3& update_be16(uint16_t v) { return update(be16_bytes(v)); }
  Blake3& update_be32(uint32_t v) { return update(be32_bytes(v)); }
  // The 32-byte output; the hasher may be updated further afterwards.
  Hash32 finalize() const;
  // An output of any length (extendable output).
  void finalize(uint8_t* out, size_t len) const;

 private:
  friend class DeriveKey;
  blake3_hasher h_;
};

// A prepared BLAKE3 key-derivation context.
class DeriveKey {
 public:
  explicit DeriveKey(std::string_view context);
  // A fresh hasher for one derivation.
  Blake3 hasher() const { return base_; }
  // derive_key(context, material) over one or several concatenated pieces.
  Hash32 operator()(ByteView material) const;
  Hash32 operator()(std::initializer_list<ByteView> pieces) const;

 private:
  Blake3 base_;
};

// Plain BLAKE3 of bytes.
Hash32 blake3(ByteView b);
// BLAKE3 key derivation with a context given as text (prepares the context each call; prefer a
// static DeriveKey on hot paths).
Hash32 derive_key(std::string_view context, ByteView material);

// SHA-256 through OpenSSL. The digest algorithm is fetched once per process; each Sha256 owns a
// context that reset() reuses.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(ByteView b);
  Sha256& update(std::string_view s) { return update(as_bytes(s)); }
  // Returns the digest and resets the context for the next use.
  Hash32 finalize();
  void reset();

 private:
  void* ctx_;
};

// One-shot SHA-256 (uses a per-thread context).
Hash32 sha256(ByteView b);
inline Hash32 sha256(std::string_view s) { return sha256(as_bytes(s)); }

}  // namespace pb
