#include "ledgerd/state/values.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "common/encoding.hpp"

namespace pb {

namespace {

template <class T>
Result<T> parse_unsigned(std::string_view text, T max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return fail("invalid digit found in string");
    // Unsigned: only "+" is a sign; a "-" is read as a digit and refused below.
    if (text[0] == '+') digits.remove_prefix(1);
  }
  T v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const T d = static_cast<T>(c - '0');
    if (v > max / 10 || v * 10 > max - d) return fail("number too large to fit in target type");
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

}  // namespace

Result<uint64_t> parse_u64_decimal(std::string_view text) { return parse_unsigned<uint64_t>(text, UINT64_MAX); }
Result<uint16_t> parse_u16_decimal(std::string_view text) { return parse_unsigned<uint16_t>(text, UINT16_MAX); }
Result<uint128> parse_u128_decimal(std::string_view text) { return parse_unsigned<uint128>(text, ~uint128{0}); }

std::string decimal_text(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string decimal_text(uint128 v) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

namespace {

// Whether a text the integer reader accepted is the canonical form of its value: no sign and no
// leading zero (the only other spellings the reader takes).
bool canonical_digits(std::string_view text) { return text[0] != '+' && (text[0] != '0' || text.size() == 1); }

}  // namespace

Result<uint64_t> parse_base_units(std::string_view text) {
  const uint64_t v = PB_TRY(parse_u64_decimal(text));
  if (!canonical_digits(text)) return fail("invalid base units");
  return v;
}

Result<uint128> parse_total(std::string_view text) {
  const uint128 v = PB_TRY(parse_u128_decimal(text));
  if (!canonical_digits(text)) return fail("invalid total");
  return v;
}

namespace {

// A byte as the hex decoder shows it: the character in single quotes, escaped where it would not
// print.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  std::string out = "'";
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {  // the byte read as the code point of the same value, written in UTF-8
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  out += '\'';
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Bytes> decode_hex_text(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    if (hi < 0)
      return fail(
          fmt::format("Invalid character {} at position {}", quoted_char(static_cast<unsigned char>(text[i])), i));
    const int lo = hex_value(text[i + 1]);
    if (lo < 0)
      return fail(fmt::format("Invalid character {} at position {}",
                              quoted_char(static_cast<unsigned char>(text[i + 1])), i + 1));
    out[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

Result<Key32> parse_public_id(std::string_view text) {
  const Bytes bytes = PB_TRY(decode_hex_text(text));
  if (to_hex(bytes) != text) return fail("expected lowercase public identifier");
  if (bytes.size() != 32) return fail("expected 32 bytes");
  Key32 id;
  std::memcpy(id.data(), bytes.data(), 32);
  return id;
}

}  // namespace pb
