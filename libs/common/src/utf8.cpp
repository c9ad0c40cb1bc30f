#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace pb {
namespace {

// Length of the valid sequence starting at text[pos], or 0 when none starts there; for an
// invalid start, *bad_len receives the length of the maximal invalid subpart (at least 1).
size_t sequence_length(std::string_view text, size_t pos, char32_t* out, size_t* bad_len) {
  auto byte = [&](size_t i) -> unsigned { return static_cast<unsigned char>(text[i]); };
  unsigned b0 = byte(pos);
  *bad_len = 1;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t need;
  char32_t cp;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (pos + k >= text.size()) return 0;
    unsigned b = byte(pos + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    cp = (cp << 6) | (b & 0x3F);
    *bad_len = k + 1;
  }
  *out = cp;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Eight ASCII bytes at a time: replies and bodies are mostly hex, digits and keys.
    uint64_t word;
    while (pos + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      pos += sizeof word;
    }
    if (pos == text.size()) break;
    char32_t cp;
    size_t bad;
    size_t n = sequence_length(text, pos, &cp, &bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::optional<char32_t> next_code_point(std::string_view text, size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  char32_t cp;
  size_t bad;
  size_t n = sequence_length(text, pos, &cp, &bad);
  if (n == 0) return std::nullopt;
  pos += n;
  return cp;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    size_t bad;
    size_t n = sequence_length(bytes, pos, &cp, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace pb
