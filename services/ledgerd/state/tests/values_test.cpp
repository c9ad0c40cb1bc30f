#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "ledgerd/state/values.hpp"

namespace pb {
namespace {

TEST(Values, BaseUnits) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
    const char* error;
  } cases[] = {
      {"0", 0, nullptr},
      {"7", 7, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"00", std::nullopt, "invalid base units"},
      {"007", std::nullopt, "invalid base units"},
      {"+5", std::nullopt, "invalid base units"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1 ", std::nullopt, "invalid digit found in string"},
      {"1_000", std::nullopt, "invalid digit found in string"},
      {"+-1", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"340282366920938463463374607431768211456", std::nullopt, "number too large to fit in target type"},
      // The reader stops at the first failure in reading order.
      {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
      {"1x99999999999999999999", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_base_units(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.value) << c.text;
      EXPECT_EQ(decimal_text(*r), c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(Values, Totals) {
  const uint128 max = ~uint128{0};
  struct Case {
    std::string text;
    std::optional<uint128> value;
    const char* error;
  } cases[] = {
      {"0", uint128{0}, nullptr},
      {"18446744073709551616", uint128{1} << 64, nullptr},
      {"340282366920938463463374607431768211455", max, nullptr},
      {"340282366920938463463374607431768211456", std::nullopt, "number too large to fit in target type"},
      {"018446744073709551616", std::nullopt, "invalid total"},
      {"+1", std::nullopt, "invalid total"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"1.0", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_total(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_TRUE(*r == *c.value) << c.text;
      EXPECT_EQ(decimal_text(*r), c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(Values, LenientIntegerReaders) {
  // The integer reader alone accepts "+" and leading zeros; the canonical checks come on top.
  EXPECT_EQ(*parse_u64_decimal("+007"), 7u);
  EXPECT_EQ(*parse_u16_decimal("65535"), 65535);
  EXPECT_EQ(parse_u16_decimal("65536").error().text(), "number too large to fit in target type");
  EXPECT_EQ(parse_u16_decimal("").error().text(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_u16_decimal("1a").error().text(), "invalid digit found in string");
}

TEST(Values, PublicIds) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  auto ok = parse_public_id(lower);
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_hex(*ok), lower);

  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_char = lower;
  bad_char[5] = 'g';
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {upper, "expected lowercase public identifier"},
      {lower.substr(0, 62), "expected 32 bytes"},
      {lower.substr(0, 63), "Odd number of digits"},
      {lower + "00", "expected 32 bytes"},
      {"", "expected 32 bytes"},
      {bad_char, "Invalid character 'g' at position 5"},
      // An odd length is reported before a bad character.
      {"zzz", "Odd number of digits"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"'0", "Invalid character '\\'' at position 0"},
      {"\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_public_id(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace pb
