#include <gtest/gtest.h>
#include <sodium.h>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"

namespace pb {
namespace {

Key32 k32(std::string_view hex) { return *hex32_any_case(hex); }
Sig64 sig64(std::string_view hex) {
  Bytes b = *from_hex(hex);
  Sig64 s;
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

// RFC 8032 section 7.1, tests 1 to 3.
struct RfcVector {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};
const RfcVector kRfc[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc) {
    SigningKey key = SigningKey::from_seed(k32(v.seed));
    EXPECT_EQ(to_hex(key.public_key()), v.pub);
    Bytes msg = *from_hex(v.msg);
    EXPECT_EQ(to_hex(key.sign(msg)), v.sig);
    EXPECT_TRUE(ed25519_verify(key.public_key(), msg, sig64(v.sig)));
    Bytes other = msg;
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(key.public_key(), other, sig64(v.sig)));
  }
}

// The group order L, little-endian.
const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// S + L keeps the lax equation [S]B = R + [k]A true (B has order L) but is not reduced.
TEST(Ed25519, RefusesUnreducedS) {
  const auto& v = kRfc[0];
  Sig64 sig = sig64(v.sig);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned t = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = uint8_t(t);
    carry = t >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(k32(v.pub), ByteView(), sig));
}

// With the identity as public key, R = identity and S = 0 satisfy [S]B = R + [k]A for every
// message: a verifier that does not refuse small-order keys accepts it.
TEST(Ed25519, RefusesIdentityKeyForgery) {
  Key32 identity{};
  identity[0] = 1;
  Sig64 sig{};
  sig[0] = 1;  // R = identity, S = 0
  EXPECT_FALSE(ed25519_verify(identity, as_bytes("any message"), sig));
  EXPECT_FALSE(ed25519_verify(identity, ByteView(), sig));
}

// R = identity with S = k*a: the uncofactored equation holds ([S]B - [k]A = identity = R), so a
// verifier that skips the small-order test on R accepts it. Strict verification refuses it.
TEST(Ed25519, RefusesSmallOrderR) {
  ASSERT_GE(sodium_init(), 0);
  const Seed32 seed = k32(kRfc[0].seed);
  SigningKey key = SigningKey::from_seed(seed);
  Bytes msg = {'h', 'i'};

  uint8_t h[64];
  crypto_hash_sha512(h, seed.data(), 32);
  uint8_t a[32];
  std::copy(h, h + 32, a);
  a[0] &= 248;
  a[31] &= 127;
  a[31] |= 64;

  Sig64 sig{};
  sig[0] = 1;  // R = identity encoding
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig.data(), 32);
  crypto_hash_sha512_update(&st, key.public_key().data(), 32);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  uint8_t k64[64], k[32];
  crypto_hash_sha512_final(&st, k64);
  crypto_core_ed25519_scalar_reduce(k, k64);
  uint8_t s[32];
  crypto_core_ed25519_scalar_mul(s, k, a);
  std::copy(s, s + 32, sig.begin() + 32);

  // The forgery does satisfy the plain equation: [S]B equals [k]A.
  uint8_t sb[32], ka[32];
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb, s), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka, k, key.public_key().data()), 0);
  ASSERT_EQ(0, std::memcmp(sb, ka, 32));

  EXPECT_FALSE(ed25519_verify(key.public_key(), msg, sig));
}

TEST(Ed25519, PointDecodingAndSmallOrder) {
  struct Case {
    const char* hex;
    bool point;
    bool small;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true, false},
      {"0100000000000000000000000000000000000000000000000000000000000000", true, true},    // identity
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, true},    // y = -1
      {"0000000000000000000000000000000000000000000000000000000000000000", true, true},    // y = 0, order 4
      {"0000000000000000000000000000000000000000000000000000000000000080", true, true},    // y = 0, other x
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true, true},    // order 8
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true, true},    // order 8
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true, true},    // order 8, -x
      {"0100000000000000000000000000000000000000000000000000000000000080", false, false},  // x = 0 with sign
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},  // y = p
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},  // y = p + 1
      {"0200000000000000000000000000000000000000000000000000000000000000", false, false},  // no x for y = 2
  };
  for (const auto& c : cases) {
    Key32 k = k32(c.hex);
    EXPECT_EQ(ed25519_is_point(k), c.point) << c.hex;
    EXPECT_EQ(ed25519_is_small_order(k), c.small) << c.hex;
    // libsodium's own view agrees: a valid prime-order point is neither.
    if (c.small || !c.point) {
      EXPECT_EQ(crypto_core_ed25519_is_valid_point(k.data()), 0) << c.hex;
    }
  }
  // Every public key made from a seed is a point of large order.
  for (int i = 0; i < 50; ++i) {
    Seed32 seed{};
    seed[0] = uint8_t(i);
    seed[5] = uint8_t(i * 7);
    Key32 pk = SigningKey::from_seed(seed).public_key();
    EXPECT_TRUE(ed25519_is_point(pk));
    EXPECT_FALSE(ed25519_is_small_order(pk));
  }
}

// Random 32-byte strings: about half decode (x^2 is a square for half of all y), and none lands on
// one of the eight small-order points.
TEST(Ed25519, RandomBytesMostlyNotSmallOrder) {
  int points = 0;
  for (int i = 0; i < 200; ++i) {
    Key32 k;
    randombytes_buf(k.data(), k.size());
    if (ed25519_is_point(k)) ++points;
    EXPECT_FALSE(ed25519_is_small_order(k));
  }
  // About half of all y values have a square x^2.
  EXPECT_GT(points, 60);
  EXPECT_LT(points, 140);
}

}  // namespace
}  // namespace pb
