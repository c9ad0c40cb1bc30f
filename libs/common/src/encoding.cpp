#include "common/encoding.hpp"

#include <cstring>

namespace pb {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_with(ByteView b, const char* digits) {
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  return out;
}

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(ByteView b, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(b[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int b64_value(char c, const char* alphabet) {
  const char* p = std::strchr(alphabet, c);
  if (c == '\0' || p == nullptr) return -1;
  return static_cast<int>(p - alphabet);
}

// Decodes the unpadded body; `tail` characters (0, 2 or 3) after the full groups.
std::optional<Bytes> b64_decode_body(std::string_view text, const char* alphabet) {
  size_t full = text.size() / 4;
  size_t tail = text.size() % 4;
  if (tail == 1) return std::nullopt;
  Bytes out;
  out.reserve(full * 3 + 2);
  for (size_t g = 0; g < full; ++g) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = b64_value(text[4 * g + k], alphabet);
      if (d < 0) return std::nullopt;
      v = (v << 6) | uint32_t(d);
    }
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  if (tail > 0) {
    uint32_t v = 0;
    for (size_t k = 0; k < tail; ++k) {
      int d = b64_value(text[4 * full + k], alphabet);
      if (d < 0) return std::nullopt;
      v = (v << 6) | uint32_t(d);
    }
    if (tail == 2) {
      if (v & 0xF) return std::nullopt;  // non-zero trailing bits: not canonical
      out.push_back(uint8_t(v >> 4));
    } else {
      if (v & 0x3) return std::nullopt;
      out.push_back(uint8_t(v >> 10));
      out.push_back(uint8_t(v >> 2));
    }
  }
  return out;
}

}  // namespace

std::string to_hex(ByteView b) { return hex_with(b, kHexLower); }
std::string to_hex_upper(ByteView b) { return hex_with(b, kHexUpper); }

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::optional<Hash32> hex32_any_case(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Hash32 out;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::optional<Hash32> hex32_lower(std::string_view text) {
  for (char c : text)
    if (c >= 'A' && c <= 'F') return std::nullopt;
  return hex32_any_case(text);
}

std::string base64_encode(ByteView b) { return b64_encode(b, kB64Std, true); }
std::string base64url_encode(ByteView b) { return b64_encode(b, kB64Url, false); }

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return b64_decode_body(body, kB64Std);
}

std::optional<Bytes> base64url_decode(std::string_view text) { return b64_decode_body(text, kB64Url); }

}  // namespace pb
