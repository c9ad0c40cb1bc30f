#include "ledgerd/rpc/text_decoders.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace pb {
namespace {

template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "error: " + r.error().text();
  if constexpr (std::is_same_v<T, Bytes>) {
    return "ok: " + to_hex(*r);
  } else {
    return "ok: " + std::to_string(*r);
  }
}

TEST(RpcTextDecoders, StandardBase64WithItsFaultTexts) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Valid texts from Python's base64 module; the faults follow the decoder's rules.
  const Case cases[] = {
      {"", "ok: "},
      {"AP8QaGVsbG8=", "ok: 00ff1068656c6c6f"},
      {"AQKr/w==", "ok: 0102abff"},
      {"!!", "error: Invalid symbol 33, offset 0."},
      {"AQKr/w=\n", "error: Invalid symbol 61, offset 6."},  // the padding is what went wrong
      {"AQKr\n", "error: Invalid symbol 10, offset 4."},     // one over: the trailing stray byte first
      {"A!Kr\n", "error: Invalid symbol 10, offset 4."},
      {"A!Kr/w==", "error: Invalid symbol 33, offset 1."},
      {"A", "error: Invalid input length: 1"},
      {"AQKrA", "error: Invalid input length: 5"},
      {"AQ", "error: Invalid padding"},
      {"AQ=", "error: Invalid padding"},
      {"AQ===", "error: Invalid symbol 61, offset 2."},
      {"AQKr=", "error: Invalid symbol 61, offset 4."},
      {"====", "error: Invalid symbol 61, offset 0."},
      {"A===", "error: Invalid symbol 61, offset 1."},
      {"AQ=A", "error: Invalid symbol 61, offset 2."},
      {"AR==", "error: Invalid last symbol 82, offset 1."},
      {"AQKs/x==", "error: Invalid last symbol 120, offset 5."},
      {"AQE=", "ok: 0101"},
      {"AQF=", "error: Invalid last symbol 70, offset 2."},
      {"AQ-_", "error: Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_base64_param(c.text)), c.want) << c.text;
}

TEST(RpcTextDecoders, HexWithItsFaultTexts) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "ok: "},
      {"00aBcD", "ok: 00abcd"},
      {"abc", "error: Odd number of digits"},
      {"zz0", "error: Odd number of digits"},
      {"0g", "error: Invalid character 'g' at position 1"},
      {"x0g0", "error: Invalid character 'x' at position 0"},
      {"00\n0", "error: Invalid character '\\n' at position 2"},
      {"'0", "error: Invalid character '\\'' at position 0"},
      {"\"0", "error: Invalid character '\"' at position 0"},
      {std::string_view("\x01"
                        "0",
                        2),
       "error: Invalid character '\\u{1}' at position 0"},
      {"\xc3\xa9", "error: Invalid character '\xc3\x83' at position 0"},  // the byte 0xC3 as U+00C3
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_hex_param(c.text)), c.want) << c.text;
}

TEST(RpcTextDecoders, SignedDecimalWithItsFaultTexts) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"7", "ok: 7"},
      {"+7", "ok: 7"},
      {"007", "ok: 7"},
      {"-1", "ok: -1"},
      {"-0", "ok: 0"},
      {"9223372036854775807", "ok: 9223372036854775807"},
      {"-9223372036854775808", "ok: -9223372036854775808"},
      {"", "error: cannot parse integer from empty string"},
      {"+", "error: invalid digit found in string"},
      {"-", "error: invalid digit found in string"},
      {" 7", "error: invalid digit found in string"},
      {"7.0", "error: invalid digit found in string"},
      {"x", "error: invalid digit found in string"},
      {"+-7", "error: invalid digit found in string"},
      {"9223372036854775808", "error: number too large to fit in target type"},
      {"-9223372036854775809", "error: number too small to fit in target type"},
      {"99999999999999999999x", "error: number too large to fit in target type"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_i64_param(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace pb
