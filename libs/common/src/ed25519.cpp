#include "common/ed25519.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "common/result.hpp"

namespace pb {

namespace {

void ensure_sodium() {
  static const bool ready = [] {
    PB_CHECK(sodium_init() >= 0, "libsodium failed to initialise");
    return true;
  }();
  (void)ready;
}

// Field arithmetic mod p = 2^255 - 19 for the point-decoding check. Only used when a key is read
// from a file or a committee is built, never per signature, so OpenSSL's BIGNUM is fast enough.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn() {
  BIGNUM* b = BN_new();
  PB_CHECK(b != nullptr, "openssl: out of memory");
  return Bn(b);
}

Bn bn_from_le(const uint8_t* bytes, size_t n) {
  Bn b = bn();
  PB_CHECK(BN_lebin2bn(bytes, static_cast<int>(n), b.get()) != nullptr, "openssl: BN_lebin2bn failed");
  return b;
}

struct FieldConstants {
  Bn p, d, p_minus_1_half;
};

const FieldConstants& field() {
  static const FieldConstants* f = [] {
    auto* c = new FieldConstants{bn(), bn(), bn()};
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    // p = 2^255 - 19
    BN_one(c->p.get());
    BN_lshift(c->p.get(), c->p.get(), 255);
    BN_sub_word(c->p.get(), 19);
    // d = -121665 / 121666 mod p
    Bn num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    BN_sub(num.get(), c->p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), c->p.get(), ctx.get());
    BN_mod_mul(c->d.get(), num.get(), den.get(), c->p.get(), ctx.get());
    // (p - 1) / 2 for Euler's criterion
    BN_copy(c->p_minus_1_half.get(), c->p.get());
    BN_sub_word(c->p_minus_1_half.get(), 1);
    BN_rshift1(c->p_minus_1_half.get(), c->p_minus_1_half.get());
    return c;
  }();
  return *f;
}

// Decodes the y coordinate and reports whether a matching x exists. On success, *y_out holds y.
bool decode_point(const Key32& encoded, Bn* y_out) {
  const FieldConstants& f = field();
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  PB_CHECK(ctx != nullptr, "openssl: out of memory");
  uint8_t ybytes[32];
  std::memcpy(ybytes, encoded.data(), 32);
  const bool sign = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7f;
  Bn y = bn_from_le(ybytes, 32);
  if (BN_cmp(y.get(), f.p.get()) >= 0) return false;

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Bn y2 = bn(), u = bn(), v = bn(), x2 = bn(), t = bn();
  BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx.get());
  BN_one(t.get());
  BN_mod_sub(u.get(), y2.get(), t.get(), f.p.get(), ctx.get());
  BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), t.get(), f.p.get(), ctx.get());
  PB_CHECK(BN_mod_inverse(v.get(), v.get(), f.p.get(), ctx.get()) != nullptr, "ed25519: d*y^2 + 1 is never zero");
  BN_mod_mul(x2.get(), u.get(), v.get(), f.p.get(), ctx.get());

  if (BN_is_zero(x2.get())) {
    if (sign) return false;  // x = 0 has no negative: the encoding with the sign bit is invalid
  } else {
    BN_mod_exp(t.get(), x2.get(), f.p_minus_1_half.get(), f.p.get(), ctx.get());
    if (!BN_is_one(t.get())) return false;  // x^2 is not a square: no such point
  }
  if (y_out != nullptr) *y_out = std::move(y);
  return true;
}

}  // namespace

SigningKey SigningKey::from_seed(const Seed32& seed) {
  ensure_sodium();
  SigningKey k;
  PB_CHECK(crypto_sign_ed25519_seed_keypair(k.public_.data(), k.secret_.data(), seed.data()) == 0,
           "libsodium: seed_keypair failed");
  return k;
}

SigningKey::SigningKey(const SigningKey& o) : secret_(o.secret_), public_(o.public_) {}

SigningKey& SigningKey::operator=(const SigningKey& o) {
  secret_ = o.secret_;
  public_ = o.public_;
  return *this;
}

SigningKey::~SigningKey() { secure_wipe(secret_.data(), secret_.size()); }

Sig64 SigningKey::sign(ByteView message) const {
  Sig64 sig;
  PB_CHECK(crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data()) == 0,
           "libsodium: sign failed");
  return sig;
}

bool ed25519_verify(const Key32& public_key, ByteView message, const Sig64& signature) {
  ensure_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool ed25519_is_point(const Key32& encoded) { return decode_point(encoded, nullptr); }

bool ed25519_is_small_order(const Key32& encoded) {
  Bn y = bn();
  if (!decode_point(encoded, &y)) return false;
  // The eight torsion points have y in {1 (identity), -1 (order 2), 0 (order 4)} or one of the
  // two y values of the order-8 points; both signs of x share the y.
  static const uint8_t kOrder8[2][32] = {
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
  };
  if (BN_is_zero(y.get()) || BN_is_one(y.get())) return true;
  Bn t = bn();
  BN_copy(t.get(), field().p.get());
  BN_sub_word(t.get(), 1);
  if (BN_cmp(y.get(), t.get()) == 0) return true;
  uint8_t ybytes[32];
  PB_CHECK(BN_bn2lebinpad(y.get(), ybytes, 32) == 32, "openssl: BN_bn2lebinpad failed");
  return std::memcmp(ybytes, kOrder8[0], 32) == 0 || std::memcmp(ybytes, kOrder8[1], 32) == 0;
}

}  // namespace pb
