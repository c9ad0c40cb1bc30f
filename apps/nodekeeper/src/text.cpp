#include "nodekeeper/text.hpp"

namespace nodekeeper {
namespace {

// The valid range of the second byte of a sequence led by `lead`, and the sequence's length;
// length 0 for a byte that cannot lead.
struct Lead {
  int length;
  unsigned char low;
  unsigned char high;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the valid sequence at bytes[i], or 0 with *bad set to how many bytes form the
// maximal ill-formed subpart to replace.
std::size_t valid_sequence(std::string_view bytes, std::size_t i, std::size_t* bad) {
  auto b = static_cast<unsigned char>(bytes[i]);
  if (b < 0x80) return 1;
  Lead lead = lead_of(b);
  if (lead.length == 0) {
    *bad = 1;
    return 0;
  }
  for (int k = 1; k < lead.length; ++k) {
    if (i + k >= bytes.size()) {
      *bad = k;
      return 0;
    }
    auto c = static_cast<unsigned char>(bytes[i + k]);
    unsigned char low = k == 1 ? lead.low : 0x80;
    unsigned char high = k == 1 ? lead.high : 0xBF;
    if (c < low || c > high) {
      *bad = k;
      return 0;
    }
  }
  return static_cast<std::size_t>(lead.length);
}

// Decodes the code point at text[i] of valid UTF-8; its length in *length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t* length) {
  std::size_t bad = 0;
  std::size_t n = valid_sequence(text, i, &bad);
  if (n == 0) {
    *length = bad;
    return 0xFFFD;
  }
  *length = n;
  auto b = static_cast<unsigned char>(text[i]);
  if (n == 1) return b;
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, i, &bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool starts_with_ws(std::string_view text, std::size_t* length) {
  if (text.empty()) return false;
  return is_white_space(decode_at(text, 0, length));
}

std::string_view trim_ws_start(std::string_view text) {
  std::size_t length = 0;
  while (starts_with_ws(text, &length)) text.remove_prefix(length);
  return text;
}

std::string_view trim_ws(std::string_view text) {
  text = trim_ws_start(text);
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    std::size_t length = 0;
    char32_t c = decode_at(text, start, &length);
    if (start + length != text.size() || !is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  auto value = parse_u128(text);
  if (!value || *value > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::optional<u128> parse_u128(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  u128 value = 0;
  const u128 max = ~static_cast<u128>(0);
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string u128_to_decimal(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t length = 0;
  while (true) {
    text = trim_ws_start(text);
    if (text.empty()) break;
    std::size_t i = 0;
    while (i < text.size() && !starts_with_ws(text.substr(i), &length)) {
      std::size_t n = 0;
      decode_at(text, i, &n);
      i += n;
    }
    fields.push_back(text.substr(0, i));
    text.remove_prefix(i);
  }
  return fields;
}

}  // namespace nodekeeper
