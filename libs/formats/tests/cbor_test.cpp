/*
 * Checks the CBOR integer writer and CborReader against hex written by hand. Each test sets a
 * reader on a few bytes and compares the value or the exact error text, so rewording an error
 * message breaks these tests. The failure tables also require that a failed read leaves the
 * position at 0, which lets a caller try another read from the same place.
 */
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "formats/cbor.hpp"

namespace pb {
namespace {

// Dereferences the result without a check, so pass only valid hex of even length.
Bytes unhex(std::string_view s) { return *from_hex(s); }

// Brings the narrower results to uint64_t so that reads of different widths fit one conditional
// expression. An error passes through unchanged.
template <class T>
Result<uint64_t> widen(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return uint64_t{*r};
}
// Throws the value away and keeps success or the error, so that reads with different result types
// can share one table.
template <class T>
Status drop(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Expected bytes are written by hand from RFC 8949 section 3.1 (shortest argument forms).
TEST(Cbor, WritesShortestUnsignedIntegers) {
  // The rows stand on both sides of each change in length. Up to 23 the value sits in the first
  // byte itself; after that 18, 19, 1a and 1b announce 1, 2, 4 and 8 bytes, highest byte first. So
  // 24 becomes 18 18 and 256 becomes 19 01 00.
  struct Case {
    uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295u, "1affffffff"},
      {4294967296u, "1b0000000100000000"},
      {UINT64_MAX, "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Bytes out;
    cbor_write_uint(out, c.value);
    EXPECT_EQ(to_hex(out), c.hex) << c.value;
    // And the reader reads it back.
    CborReader r(out);
    auto v = r.u64();
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(*v, c.value);
    EXPECT_TRUE(r.at_end());
  }
}

// What counts is the value, not the width it was written in: 190002 holds 2 and fits a u8, while
// 190100 holds 256 and does not.
TEST(Cbor, UnsignedReadsAndTheirFailures) {
  enum Op { U8, U32, U64 };
  struct Case {
    const char* hex;
    Op op;
    uint64_t value;     // when ok
    const char* error;  // nullptr when ok
  } cases[] = {
      {"18ff", U8, 255, nullptr},
      {"190002", U8, 2, nullptr},  // a non-shortest argument reads like the shortest
      {"190100", U8, 0, "when converting u16 to u8"},
      {"1a00000100", U8, 0, "when converting u32 to u8"},
      {"1b0000000000000100", U8, 0, "when converting u64 to u8"},
      {"1b00000000ffffffff", U32, 0xffffffff, nullptr},
      {"1b0000000100000000", U32, 0, "when converting u64 to u32"},
      {"1bffffffffffffffff", U64, UINT64_MAX, nullptr},
      {"20", U8, 0, "expected u8"},    // negative integer
      {"1c", U32, 0, "expected u32"},  // reserved argument
      {"1f", U64, 0, "expected u64"},
      {"41", U64, 0, "expected u64"},
      {"", U8, 0, "unexpected end of input"},
      {"19ff", U32, 0, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    const Bytes in = unhex(c.hex);
    CborReader r(in);
    Result<uint64_t> got = c.op == U8 ? widen(r.u8()) : c.op == U32 ? widen(r.u32()) : r.u64();
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.hex << ": " << got.error().text();
      EXPECT_EQ(*got, c.value) << c.hex;
      EXPECT_TRUE(r.at_end()) << c.hex;
    } else {
      ASSERT_FALSE(got) << c.hex;
      EXPECT_EQ(got.error().text(), c.error) << c.hex;
      // This holds even where the whole integer had to be read to find it too large, as with
      // 190100.
      EXPECT_EQ(r.position(), 0u) << c.hex;
    }
  }
}

// The first block reads one buffer from start to end, so a read that advances by too much or too
// little spoils the next one.
TEST(Cbor, ArraysBytesNullAndPeek) {
  {
    const Bytes in = unhex(
        "82"
        "9802"
        "9f"
        "f6"
        "4201ff"
        "5820"
        "000102030405060708090a0b0c0d0e0f"
        "101112131415161718191a1b1c1d1e1f");
    CborReader r(in);
    EXPECT_EQ(*r.array_header(), std::optional<uint64_t>{2});
    EXPECT_EQ(*r.array_header(), std::optional<uint64_t>{2});  // one-byte argument, still 2
    EXPECT_EQ(*r.array_header(), std::optional<uint64_t>{});   // indefinite
    EXPECT_EQ(*r.peek(), CborType::Null);
    // Succeeds only because the peek before it did not consume the byte.
    EXPECT_TRUE(r.null());
    EXPECT_EQ(*r.peek(), CborType::Bytes);
    EXPECT_EQ(to_hex(*r.bytes()), "01ff");
    auto b32 = cbor_read_bstr32(r);
    ASSERT_TRUE(b32);
    EXPECT_EQ((*b32)[31], 0x1f);
    EXPECT_TRUE(r.at_end());
    EXPECT_FALSE(r.peek());
  }
  // The rows 581f and 5821 carry their full 31 and 33 bytes, so only the wrong length can make
  // them fail.
  struct Case {
    std::string hex;
    int op;  // 0 array, 1 bytes, 2 null, 3 bstr32
    const char* error;
  } failures[] = {
      {"a0", 0, "expected array"},
      {"9c", 0, "reserved argument"},
      {"98", 0, "unexpected end of input"},
      {"5f", 1, "expected bytes (definite length)"},
      {"60", 1, "expected bytes (definite length)"},
      {"4200", 1, "unexpected end of input"},
      {"5bffffffffffffffff00", 1, "unexpected end of input"},  // a length that would wrap
      {"f7", 2, "expected null"},
      {"00", 2, "expected null"},
      {"581f" + std::string(62, '0'), 3, "expected 32 bytes"},
      {"5821" + std::string(66, '0'), 3, "expected 32 bytes"},
      {"7820" + std::string(64, '0'), 3, "expected bytes (definite length)"},
  };
  for (const auto& c : failures) {
    const Bytes in = unhex(c.hex);
    CborReader r(in);
    Status st = c.op == 0   ? drop(r.array_header())
                : c.op == 1 ? drop(r.bytes())
                : c.op == 2 ? r.null()
                            : drop(cbor_read_bstr32(r));
    ASSERT_FALSE(st) << c.hex;
    EXPECT_EQ(st.error().text(), c.error) << c.hex;
    // For op 3 this means that a well-formed string of the wrong length is not consumed either.
    EXPECT_EQ(r.position(), 0u) << c.hex;
  }
}

// The top three bits of the byte give the type, as in 0x5f >> 5 = 2 for bytes. Type 7 is split
// further, with 0xf6 as null. One byte is enough: 0xfb is classified although the eight bytes of
// its number are absent.
TEST(Cbor, PeekClassifiesByTheFirstByte) {
  struct Case {
    uint8_t first;
    CborType type;
  } cases[] = {{0x00, CborType::Unsigned},   {0x20, CborType::Negative}, {0x5f, CborType::Bytes},
               {0x60, CborType::Text},       {0x9f, CborType::Array},    {0xa0, CborType::Map},
               {0xc0, CborType::Tag},        {0xf6, CborType::Null},     {0xf5, CborType::OtherSimple},
               {0xfb, CborType::OtherSimple}};
  for (const auto& c : cases) {
    const uint8_t b = c.first;
    CborReader r(ByteView(&b, 1));
    EXPECT_EQ(*r.peek(), c.type) << int(b);
    EXPECT_EQ(r.position(), 0u);
  }
}

}  // namespace
}  // namespace pb
