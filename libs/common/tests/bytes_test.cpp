#include <gtest/gtest.h>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb {
namespace {

TEST(Reader, EndiannessAndBounds) {
  Bytes b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  Reader r(b);
  EXPECT_EQ(r.be16(), 0x0102);
  EXPECT_EQ(r.le16(), 0x0403);
  EXPECT_EQ(r.be32(), 0x05060708u);
  EXPECT_FALSE(r.be16());  // one byte left: fails without moving
  EXPECT_EQ(r.position(), 8u);
  EXPECT_EQ(r.u8(), 0x09);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8());
  EXPECT_FALSE(r.bytes(1));
  EXPECT_TRUE(r.bytes(0));
}

TEST(Reader, SixtyFourBit) {
  Bytes b{0xff, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(Reader(b).be64(), 0xff00000000000001ull);
  EXPECT_EQ(Reader(b).le64(), 0x01000000000000ffull);
}

TEST(Writer, MatchesReader) {
  Writer w;
  w.u8(7).be16(0xabcd).be64(42).le32(0x11223344).bytes(std::string_view("xy"));
  Bytes out = std::move(w).take();
  ASSERT_EQ(out.size(), 1u + 2 + 8 + 4 + 2);
  Reader r(out);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.be16(), 0xabcd);
  EXPECT_EQ(r.be64(), 42u);
  EXPECT_EQ(r.le32(), 0x11223344u);
  EXPECT_EQ(as_chars(*r.bytes(2)), "xy");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  int x = PB_TRY_CTX(parse_positive(v), "doubling");
  return 2 * x;
}

TEST(Error, ContextChainsOutermostFirst) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = with_context(doubled(-1), "reading the input");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reading the input: doubling: not positive");
  EXPECT_EQ(r.error().message(), "not positive");
}

TEST(ErrorDeathTest, DieStopsWithMessage) { EXPECT_DEATH(die("a committee needs stake"), "a committee needs stake"); }

}  // namespace
}  // namespace pb
