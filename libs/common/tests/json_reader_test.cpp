#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.hpp"

namespace pb {
namespace {

TEST(JsonReader, KeepsMemberOrderDuplicatesAndPositions) {
  const std::string text = "{\"b\": 1,\n  \"a\": [true, null, \"x\"],\n  \"b\": {\"k\": -2.5e3}}";
  auto v = read_json(text);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[2].key, "b");
  EXPECT_EQ(v->members[1].pos, (JsonPosition{2, 3}));
  EXPECT_EQ(v->members[1].value.pos, (JsonPosition{2, 8}));
  EXPECT_EQ(v->members[1].value.end, (JsonPosition{2, 24}));
  EXPECT_EQ(v->members[2].value.members[0].value.text, "-2.5e3");
  EXPECT_FALSE(v->members[2].value.members[0].value.is_integer());
  // find() answers the last of repeated members.
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_TRUE(v->find("b")->is_object());
  EXPECT_EQ(v->find("zz"), nullptr);
  const JsonValue& arr = v->members[1].value;
  ASSERT_EQ(arr.items.size(), 3u);
  EXPECT_TRUE(arr.items[0].boolean);
  EXPECT_TRUE(arr.items[1].is_null());
  EXPECT_EQ(arr.items[2].text, "x");
  EXPECT_EQ(v->end, (JsonPosition{3, 21}));
}

TEST(JsonReader, DecodesStrings) {
  struct Case {
    const char* json;
    std::string decoded;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // surrogate pair joined
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"plain run\\nthen \xc3\xa9 and\\u0041 more\"", "plain run\nthen \xc3\xa9 andA more"},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().text();
    EXPECT_EQ(v->text, c.decoded) << c.json;
  }
}

TEST(JsonReader, RefusesMalformedInputWithPositions) {
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"\n  nul", "EOF while parsing a value at line 2 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[\"0123456789abcdef\x01\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {"\"0123456789\xc3\"", "invalid unicode code point at line 1 column 12"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"[\"\xe2\x82\"]", "invalid unicode code point at line 1 column 3"},        // cut short
  };
  for (const auto& c : cases) {
    auto v = read_json(c.json);
    ASSERT_FALSE(v) << c.json;
    EXPECT_EQ(v.error().text(), c.error) << c.json;
  }
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_json(nested(128)));
  auto deep = read_json(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
  // Objects count alike, and the limit is the caller's to choose.
  EXPECT_FALSE(read_json("{\"a\":{\"b\":[1]}}", JsonReadOptions{2}));
  EXPECT_TRUE(read_json("{\"a\":{\"b\":[1]}}", JsonReadOptions{3}));
}

TEST(JsonReader, IntegersAndDescriptions) {
  struct Case {
    const char* json;
    std::optional<uint64_t> u64;
    const char* described;
  } cases[] = {
      {"0", 0, "integer `0`"},
      {"18446744073709551615", UINT64_MAX, "integer `18446744073709551615`"},
      {"18446744073709551616", std::nullopt, "integer `18446744073709551616`"},
      {"-1", std::nullopt, "integer `-1`"},
      {"-0", std::nullopt, "integer `-0`"},
      {"4.0", std::nullopt, "floating point `4.0`"},
      {"1e3", std::nullopt, "floating point `1e3`"},
      {"\"7\"", std::nullopt, "string \"7\""},
      {"null", std::nullopt, "null"},
      {"false", std::nullopt, "boolean `false`"},
      {"[]", std::nullopt, "sequence"},
      {"{}", std::nullopt, "map"},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(v->as_u64(), c.u64) << c.json;
    EXPECT_EQ(v->describe(), c.described) << c.json;
  }
}

}  // namespace
}  // namespace pb
