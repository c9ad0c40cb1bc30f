#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/hash.hpp"

namespace pb {
namespace {

// Expected values were produced by the b3sum tool (b3sum --derive-key CONTEXT) and sha256sum, not
// by this code.
TEST(Blake3, PlainMatchesB3sum) {
  EXPECT_EQ(to_hex(blake3(ByteView())), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(blake3(as_bytes("abc"))), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, DeriveKeyMatchesB3sum) {
  EXPECT_EQ(to_hex(derive_key("ZOLT block v2", as_bytes("hello world"))),
            "c631b71fbebefe4cd879cd52208089f267dc698a0703e9998d5b25ca5c8ec1d5");
  Bytes zeros32(32, 0);
  EXPECT_EQ(to_hex(derive_key("ZOLT entry chain v1", zeros32)),
            "f5d74b4631f64cf848f740a88f515d25f0b9a7efcc18be6f0baf3274795d4ece");
  // Large enough to exercise the multi-chunk (SIMD) paths.
  Bytes zeros2000(2000, 0);
  static const DeriveKey kEntry("ZOLT entry chain v1");
  EXPECT_EQ(to_hex(kEntry(zeros2000)), "0267bcfa7a4d4b685b85866b6bea392be4bee617512a581ea1b2aa0a66e4299c");
  // Pieces fed one after another equal the concatenation.
  Bytes a(700, 0), b(1300, 0);
  EXPECT_EQ(kEntry({a, b}), kEntry(zeros2000));
}

TEST(Blake3, PreparedContextIsReusable) {
  static const DeriveKey k("ZOLT block v2");
  Hash32 first = k(as_bytes("hello world"));
  Hash32 second = k(as_bytes("hello world"));
  EXPECT_EQ(first, second);
  Blake3 h = k.hasher();
  h.update(std::string_view("hello ")).update(std::string_view("world"));
  EXPECT_EQ(h.finalize(), first);
}

TEST(Sha256, KnownDigestsAndReuse) {
  EXPECT_EQ(to_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256(std::string_view(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update(std::string_view("a")).update(std::string_view("bc"));
  EXPECT_EQ(to_hex(h.finalize()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.update(std::string_view("abc"));  // context reset after finalize
  EXPECT_EQ(to_hex(h.finalize()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pb
