#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace pb {
namespace {

TEST(Hex, RoundTripAndCase) {
  Bytes b{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "0001abff");
  EXPECT_EQ(to_hex_upper(b), "0001ABFF");
  EXPECT_EQ(from_hex("0001abff"), b);
  EXPECT_EQ(from_hex("0001ABFF"), b);
  EXPECT_EQ(from_hex(""), Bytes{});
}

TEST(Hex, Refusals) {
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "00 "}) EXPECT_FALSE(from_hex(bad)) << bad;
  std::string h64(64, 'a');
  EXPECT_TRUE(hex32_lower(h64));
  EXPECT_TRUE(hex32_any_case(std::string(64, 'A')));
  EXPECT_FALSE(hex32_lower(std::string(64, 'A')));
  EXPECT_FALSE(hex32_lower(std::string(63, 'a')));
  EXPECT_FALSE(hex32_lower(std::string(65, 'a')));
}

// RFC 4648 section 10 vectors.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* b64;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.b64);
    EXPECT_EQ(base64_decode(c.b64), to_bytes(std::string_view(c.plain)));
  }
}

TEST(Base64, StrictDecoding) {
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", "Z===", "====", "Zm 9v", "Zm9v===="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Base64Url, UnpaddedAlphabet) {
  Bytes b{0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64url_encode(b), "-__-");
  EXPECT_EQ(base64_encode(b), "+//+");
  EXPECT_EQ(base64url_decode("-__-"), b);
  EXPECT_FALSE(base64url_decode("+//+"));
  Bytes h(32, 0);
  EXPECT_EQ(base64url_encode(h).size(), 43u);
  EXPECT_EQ(base64url_decode(base64url_encode(h)), h);
  EXPECT_FALSE(base64url_decode("AB"));  // trailing bits set in the last character
}

}  // namespace
}  // namespace pb
