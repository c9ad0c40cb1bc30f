// Lossy UTF-8, trimming and numbers; the agent's JSON writing and key finding; amounts.
#include <gtest/gtest.h>

#include "nodekeeper/json.hpp"
#include "nodekeeper/text.hpp"

namespace nodekeeper {
namespace {

TEST(NodekeeperUtf8Lossy, ReplacesEachMaximalIllFormedPart) {
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\xFFb"
  // would be read as one escape. EF BF BD is U+FFFD, the replacement character.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A lead byte cut short by the end, and by an ASCII byte: one replacement each.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      // Surrogates and over-long forms are not UTF-8: every byte is its own ill-formed part.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  // These bytes would encode U+110000, one past the last code point. The next line holds U+10FFFF,
  // the last one allowed.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

TEST(NodekeeperTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_ws(" \t\r\n stop \n"), "stop");
  // C2 A0 is the no-break space and E3 80 80 the ideographic space. The plain space between the
  // letters stays.
  EXPECT_EQ(trim_ws("\xC2\xA0"
                    "a b\xE3\x80\x80"),
            "a b");
  EXPECT_EQ(trim_ws("   "), "");
  EXPECT_EQ(trim_ws("x\xC3\xA9"), "x\xC3\xA9");
}

TEST(NodekeeperNumbers, DecimalWithOptionalPlus) {
  EXPECT_EQ(parse_u64("+8080"), 8080u);
  // The largest 64-bit value is accepted, and one more gives no value instead of wrapping to 0.
  // The 128-bit pair below checks the same edge.
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "0x10", "++1"}) EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
  u128 max = ~static_cast<u128>(0);
  EXPECT_EQ(parse_u128("340282366920938463463374607431768211455"), max);
  EXPECT_EQ(parse_u128("340282366920938463463374607431768211456"), std::nullopt);
  EXPECT_EQ(u128_to_decimal(max), "340282366920938463463374607431768211455");
}

TEST(NodekeeperFormatAmount, CoinsWithoutTrailingZeros) {
  // One coin is 1,000,000,000 units. For 1,000,000,010 the remainder 10 is padded to 000000010 and
  // then loses its last zero, giving 1.00000001.
  struct Case {
    u128 units;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1'500'000'000, "1.5"},
      {1, "0.000000001"},
      {12'000'000'000, "12"},
      {2'500'000'000, "2.5"},
      {1'000'000'010, "1.00000001"},
      {~static_cast<u128>(0), "340282366920938463463374607431.768211455"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_amount(c.units), c.text);
}

TEST(NodekeeperJsonWriting, EscapesQuotesBackslashesLineFeedsAndBlanksControls) {
  // The tab, the carriage return and the 0x01 byte each become one space, while the line feed
  // keeps an escape of its own.
  EXPECT_EQ(json_escape("a\"b\\c\nd\te\rf\x01g"), "a\\\"b\\\\c\\nd e f g");
  EXPECT_EQ(json_escape("\xC3\xA9\x7F"), "\xC3\xA9\x7F");
  EXPECT_EQ(json_string_or_null(std::nullopt), "null");
  EXPECT_EQ(json_string_or_null(std::string("say \"hi\"\n")), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(json_error("bad \"x\""), "{\"error\":\"bad \\\"x\\\"\"}");
}

TEST(NodekeeperJsonKeyFinding, NumberAfterTheLastKeyAndStringAfterTheFirst) {
  EXPECT_EQ(json_number_field("{\"height\":3}\n{\"height\": 17}", "height"), 17u);
  // The last key decides alone: its value is a string, so there is no falling back to the earlier
  // 3.
  EXPECT_EQ(json_number_field("{\"height\":3}{\"height\":\"17\"}", "height"), std::nullopt);
  EXPECT_EQ(json_number_field("{\"height\":99999999999999999999}", "height"), std::nullopt);
  EXPECT_EQ(json_number_field("{\"heights\":3}", "height"), std::nullopt);
  EXPECT_EQ(json_number_field("{\"height\":12abc", "height"), 12u);
  EXPECT_EQ(json_string_field("{\"balance\":\"250\",\"balance\":\"9\"}", "balance"), "250");
  // Unlike the number search, the string search accepts no space after the colon.
  EXPECT_EQ(json_string_field("{\"balance\": \"250\"}", "balance"), std::nullopt);
  EXPECT_EQ(json_string_field("{\"balance\":\"25", "balance"), "25");
  // The value ends at the first quote, even an escaped one, so the backslash before it is left in
  // the result.
  EXPECT_EQ(json_string_field("{\"a\":\"x\\\"y\"}", "a"), "x\\");
}

TEST(NodekeeperLines, SplitAtLineFeedsDroppingCarriageReturns) {
  // The empty line between b and c counts, but the final line feed does not open a fifth line.
  auto lines = split_lines("a\r\nb\n\nc\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "c");
  EXPECT_TRUE(split_lines("").empty());
  // The no-break space separates fields too, so the three are 7, host:1 and key.
  EXPECT_EQ(split_fields("  7 \t host:1\xC2\xA0key  ").size(), 3u);
}

}  // namespace
}  // namespace nodekeeper
