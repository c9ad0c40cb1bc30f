#pragma once
// Ed25519 (RFC 8032, plain: no context, no pre-hash) through libsodium.
//
// Verification is the strict form the protocol requires: S below the group order, neither R nor
// the public key of small order, a canonical public key, and the recomputed point must encode to
// exactly the R bytes (the equation without the cofactor). A lax verifier would accept forgeries
// that split the committee's view of which signatures are valid.

#include "common/bytes.hpp"

namespace pb {

using Seed32 = std::array<uint8_t, 32>;

// A signing key derived from a 32-byte seed. The secret half is wiped when the key goes away.
class SigningKey {
 public:
  static SigningKey from_seed(const Seed32& seed);
  SigningKey(const SigningKey&);
  SigningKey& operator=(const SigningKey&);
  ~SigningKey();

  const Key32& public_key() const { return public_; }
  // Signs the message bytes; cannot fail.
  Sig64 sign(ByteView message) const;

 private:
  SigningKey() = default;
  std::array<uint8_t, 64> secret_{};  // libsodium's seed || public key form
  Key32 public_{};
};

// Strict verification. A key that does not decode, or is of small order, gives false.
bool ed25519_verify(const Key32& public_key, ByteView message, const Sig64& signature);

// True when the 32 bytes decode to a point of the curve (RFC 8032 decoding: y below the field
// prime, x recoverable, x = 0 only with a clear sign bit). Says nothing about the point's order.
bool ed25519_is_point(const Key32& encoded);

// True when the 32 bytes decode to one of the eight points of small order (order 1, 2, 4 or 8).
// A value that does not decode is not of small order (ed25519_is_point tells that apart).
bool ed25519_is_small_order(const Key32& encoded);

}  // namespace pb
