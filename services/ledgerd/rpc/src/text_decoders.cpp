#include "ledgerd/rpc/text_decoders.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace pb {
namespace {

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

constexpr std::array<uint8_t, 256> base64_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kTable = base64_table();

Error invalid_symbol(size_t offset, uint8_t byte) {
  return Error(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

// The byte as a quoted character: the escapes a reader expects for quote, backslash and the
// common control characters, \u{..} for the other characters that do not print.
std::string quoted_char(uint8_t c) {
  std::string out = "'";
  switch (c) {
    case '\0': out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\\': out += "\\\\"; break;
    case '\'': out += "\\'"; break;
    default:
      if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {  // the code point U+0080..U+00FF in UTF-8
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  out += '\'';
  return out;
}

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Bytes> decode_base64_param(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const size_t rem = n % 4;
  // A stray byte left over at the end (a line break, say) is the likeliest fault: name it first.
  if (rem == 1 && in[n - 1] != kPad && kTable[in[n - 1]] == kInvalid) {
    return std::unexpected(invalid_symbol(n - 1, in[n - 1]));
  }

  // Every quad before the last one (complete or not) may hold only alphabet symbols.
  const size_t suffix_start = rem == 0 ? (n >= 4 ? n - 4 : 0) : n - rem;
  Bytes out;
  out.reserve(n / 4 * 3 + 3);
  for (size_t q = 0; q < suffix_start; q += 4) {
    uint32_t acc = 0;
    for (size_t i = 0; i < 4; ++i) {
      uint8_t v = kTable[in[q + i]];
      if (v == kInvalid) return std::unexpected(invalid_symbol(q + i, in[q + i]));
      acc = (acc << 6) | v;
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    out.push_back(static_cast<uint8_t>(acc >> 8));
    out.push_back(static_cast<uint8_t>(acc));
  }

  // The last quad: symbols, then only padding, and padding never in its first two places.
  std::array<uint8_t, 4> morsels{};
  size_t symbols = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t i = suffix_start; i < n; ++i) {
    const size_t k = i - suffix_start;
    const uint8_t b = in[i];
    if (b == kPad) {
      if (k < 2) return std::unexpected(invalid_symbol(i, b));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_symbol(first_pad, kPad));
    const uint8_t v = kTable[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(i, b));
    last_symbol = b;
    morsels[symbols++] = v;
  }
  if (n > 0 && symbols < 2) return fail(fmt::format("Invalid input length: {}", suffix_start + symbols));
  if ((pads + symbols) % 4 != 0) return fail("Invalid padding");

  const size_t bytes = symbols * 6 / 8;
  const uint32_t acc = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                       (uint32_t{morsels[3]} << 8);
  const uint32_t unused = bytes >= 4 ? 0 : (~uint32_t{0} >> (bytes * 8));
  if ((acc & unused) != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, suffix_start + symbols - 1));
  }
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(acc >> (24 - 8 * i)));
  return out;
}

Result<Bytes> decode_hex_param(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const auto hi = static_cast<uint8_t>(text[i]);
    const auto lo = static_cast<uint8_t>(text[i + 1]);
    const int h = hex_value(hi);
    if (h < 0) return fail(fmt::format("Invalid character {} at position {}", quoted_char(hi), i));
    const int l = hex_value(lo);
    if (l < 0) return fail(fmt::format("Invalid character {} at position {}", quoted_char(lo), i + 1));
    out.push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return out;
}

Result<int64_t> parse_i64_param(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return fail("invalid digit found in string");
    negative = text[0] == '-';
    digits.remove_prefix(1);
  }
  // Accumulated towards the sign so that the most negative value fits.
  int64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail("invalid digit found in string");
    const int d = ch - '0';
    if (negative) {
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return fail("number too small to fit in target type");
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return fail("number too large to fit in target type");
      value = value * 10 + d;
    }
  }
  return value;
}

}  // namespace pb
