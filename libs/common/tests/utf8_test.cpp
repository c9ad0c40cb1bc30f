#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/utf8.hpp"

namespace pb {
namespace {

// Expected replacements from Python 3: bytes.decode("utf-8", "replace").encode().hex(), which
// follows the same "maximal subpart" practice.
TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"\xc0\xaf", "efbfbdefbfbd"},                      // overlong two-byte form
      {"\xe0\x80\xaf", "efbfbdefbfbdefbfbd"},            // overlong three-byte form
      {"\xed\xa0\x80", "efbfbdefbfbdefbfbd"},            // a surrogate
      {"\xf4\x90\x80\x80", "efbfbdefbfbdefbfbdefbfbd"},  // above U+10FFFF
      {"a\xe2\x82", "61efbfbd"},                         // truncated at the end
      {"\xe2\x82\xac", "e282ac"},                        // valid euro sign
      {"\xf0\x9f\x98\x80x\xff", "f09f988078efbfbd"},
      {"\xf1\x80\x80\xe1\x80\xc2", "efbfbdefbfbdefbfbd"},  // three truncated sequences
      // Past the first eight plain bytes, where a word at a time is checked.
      {"0123456789abcdef\xff", "30313233343536373839616263646566efbfbd"},
      {"01234567\xe2\x82\xac"
       "89abcdef",
       "3031323334353637e282ac3839616263646566"},
      {"0123456789a\xe2\x82", "3031323334353637383961efbfbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(as_bytes(utf8_lossy(c.in))), c.hex) << to_hex(as_bytes(c.in));
    EXPECT_EQ(is_valid_utf8(c.in), c.in == utf8_lossy(c.in)) << to_hex(as_bytes(c.in));
  }
}

TEST(Utf8, DecodesCodePointsAndStopsAtInvalidBytes) {
  std::string text = "a\xc2\xa0\xe3\x80\x80\xf0\x9f\x98\x80\xff";
  size_t pos = 0;
  EXPECT_EQ(next_code_point(text, pos), U'a');
  EXPECT_EQ(next_code_point(text, pos), char32_t(0xA0));
  EXPECT_EQ(next_code_point(text, pos), char32_t(0x3000));
  EXPECT_EQ(next_code_point(text, pos), char32_t(0x1F600));
  EXPECT_EQ(pos, 10u);
  EXPECT_FALSE(next_code_point(text, pos));
  EXPECT_EQ(pos, 10u);
}

TEST(Utf8, UnicodeWhiteSpace) {
  for (char32_t c :
       {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << uint32_t(c);
  // Zero-width space, the byte-order mark and the Mongolian vowel separator are not White_Space.
  for (char32_t c : {0x00, 0x1F, 0x21, 0x200B, 0xFEFF, 0x180E, 0x200C})
    EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << uint32_t(c);
}

}  // namespace
}  // namespace pb
