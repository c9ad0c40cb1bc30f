/*
 * Tests V1Cursor, which reads v1 bytes with checks, and write_varint, which produces what its
 * varint read accepts. Several rules can apply to the same bad input, so the tests fix the order
 * in which they are judged by naming the exact error: the form of a varint comes before its bound,
 * and the bound before the bytes it announces.
 */
#include "formats/cursor.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace pb {
namespace {

using E = TxDecodeError;

// Either the value read and how many bytes it took, or the error.
struct VarintCase {
  const char* name;
  Bytes input;
  // The count can be smaller than the input: 7f ff takes one byte and leaves the other unread.
  std::variant<std::pair<uint32_t, size_t>, E> expected;
};

// Each byte holds seven bits, lowest first, and its high bit says that another follows: ac 02 is
// 44 + 2 * 128 = 300. The fifth byte is the last and has room for four bits, so 0x0f fits and 0x10
// does not. Input that ends earlier is Truncated, but a fifth byte that continues is BadVarint
// even at the end.
TEST(V1Cursor, VarintRulesInOrder) {
  const VarintCase cases[] = {
      {"zero", {0x00}, std::pair<uint32_t, size_t>{0, 1}},
      {"largest one-byte", {0x7f, 0xff}, std::pair<uint32_t, size_t>{127, 1}},
      {"smallest two-byte", {0x80, 0x01}, std::pair<uint32_t, size_t>{128, 2}},
      {"300", {0xac, 0x02}, std::pair<uint32_t, size_t>{300, 2}},
      {"2^32-1", {0xff, 0xff, 0xff, 0xff, 0x0f, 0x00}, std::pair<uint32_t, size_t>{0xffffffffu, 5}},
      {"empty", {}, E::Truncated},
      {"ends inside", {0x80}, E::Truncated},
      {"ends inside after four", {0xff, 0xff, 0xff, 0xff}, E::Truncated},
      {"fifth byte continues", {0x80, 0x80, 0x80, 0x80, 0x80}, E::BadVarint},
      {"fifth byte continues before the end", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, E::BadVarint},
      {"1 as 0x81 0x00", {0x81, 0x00}, E::BadVarint},
      {"0 as 0x80 0x00", {0x80, 0x00}, E::BadVarint},
      {"non-minimal five bytes", {0xff, 0xff, 0xff, 0xff, 0x00}, E::BadVarint},
      {"2^32", {0x80, 0x80, 0x80, 0x80, 0x10}, E::BadVarint},
      {"2^35-1", {0xff, 0xff, 0xff, 0xff, 0x7f}, E::BadVarint},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    V1Cursor c(tc.input);
    auto r = c.read_varint();
    if (const auto* ok = std::get_if<std::pair<uint32_t, size_t>>(&tc.expected)) {
      ASSERT_TRUE(r.has_value()) << tx_decode_error_name(r.error());
      EXPECT_EQ(*r, ok->first);
      EXPECT_EQ(tc.input.size() - c.remaining(), ok->second);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), std::get<E>(tc.expected));
    }
  }
}

// Against a bound of 16, 2^32-1 is well formed and gives OverLimit, while 2^32 is already a bad
// varint. The bound itself is allowed.
TEST(V1Cursor, BoundsComeAfterTheVarintRules) {
  Bytes max{0xff, 0xff, 0xff, 0xff, 0x0f};
  EXPECT_EQ(V1Cursor(max).read_varint_max(16).error(), E::OverLimit);
  Bytes over{0x80, 0x80, 0x80, 0x80, 0x10};
  EXPECT_EQ(V1Cursor(over).read_varint_max(16).error(), E::BadVarint);
  Bytes seventeen{17}, sixteen{16};
  EXPECT_EQ(V1Cursor(seventeen).read_varint_max(16).error(), E::OverLimit);
  EXPECT_EQ(V1Cursor(sixteen).read_varint_max(16).value(), 16u);
}

TEST(V1Cursor, BoundedBytesCheckTheBoundBeforeTheLength) {
  // A length over its bound is OverLimit even though the bytes are missing too.
  Bytes over{0x05, 'a', 'b'};
  EXPECT_EQ(V1Cursor(over).read_bytes_max(4).error(), E::OverLimit);
  // Four is within the bound, so now the missing bytes decide.
  Bytes short_input{0x04, 'a', 'b'};
  EXPECT_EQ(V1Cursor(short_input).read_bytes_max(4).error(), E::Truncated);
  // A huge declared length fails without allocating for it.
  Bytes huge{0xff, 0xff, 0xff, 0xff, 0x0f};
  EXPECT_EQ(V1Cursor(huge).read_bytes_max(0xffffffffu).error(), E::Truncated);
  Bytes ok{0x02, 'a', 'b', 'c'};
  V1Cursor c(ok);
  EXPECT_EQ(c.read_bytes_max(4).value(), (Bytes{'a', 'b'}));
  // A failed finish consumes nothing, so the byte can still be read and finish then succeeds.
  EXPECT_EQ(c.finish().error(), E::TrailingBytes);
  EXPECT_EQ(c.read_u8().value(), 'c');
  EXPECT_TRUE(c.finish().has_value());
}

TEST(V1Cursor, OptionFlagIsJudgedBeforeItsValue) {
  // The temporary buffers live until the end of the full statement, which is long enough for the
  // cursor reading them.
  EXPECT_EQ(V1Cursor(Bytes{0x02}).read_option_u64().error(), E::BadTag);
  EXPECT_EQ(V1Cursor(Bytes{}).read_option_u64().error(), E::Truncated);
  EXPECT_EQ(V1Cursor(Bytes{0x01, 1, 2, 3, 4, 5, 6, 7}).read_option_u64().error(), E::Truncated);
  EXPECT_EQ(V1Cursor(Bytes{0x00}).read_option_u64().value(), std::nullopt);
  EXPECT_EQ(V1Cursor(Bytes{0x01, 1, 0, 0, 0, 0, 0, 0, 0x80}).read_option_u64().value(),
            std::optional<uint64_t>(0x8000000000000001ull));
}

// The reads follow one another: two bytes, then four, which leaves only 0x07, too little for the
// last one.
TEST(V1Cursor, FixedWidthIntegersAreLittleEndian) {
  Bytes b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  V1Cursor c(b);
  EXPECT_EQ(c.read_u16_le().value(), 0x0201);
  EXPECT_EQ(c.read_u32_le().value(), 0x06050403u);
  EXPECT_EQ(c.read_u16_le().error(), E::Truncated);
}

// The values surround the changes in length: 127 and 128, then 16383 = 2^14 - 1 and 16384. For
// 65536 = 4 * 2^14 the third byte is 04.
TEST(V1Writers, VarintIsShortestAndReadsBack) {
  const std::pair<uint32_t, Bytes> cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {65536, {0x80, 0x80, 0x04}},
      {0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0x0f}},
  };
  for (const auto& [value, bytes] : cases) {
    Writer w;
    write_varint(w, value);
    EXPECT_EQ(w.view(), bytes) << value;
    V1Cursor c(w.view());
    EXPECT_EQ(c.read_varint().value(), value);
    // Nothing may be left, so the writer added no byte that the reader did not need.
    EXPECT_TRUE(c.empty());
  }
}

}  // namespace
}  // namespace pb
