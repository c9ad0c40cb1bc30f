#include "common/output_line.hpp"

#include <cstdio>
#include <mutex>

namespace pb {

namespace {

std::mutex& output_lock() {
  static std::mutex m;
  return m;
}

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = byte(i);
  size_t need;
  uint8_t lo = 0x80, hi = 0xbf;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + need >= s.size()) return 0;  // the sequence runs past the end
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k <= need; ++k)
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  return need + 1;
}

void append_hex_escape(std::string& out, uint8_t b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += "\\x";
  out += digits[b >> 4];
  out += digits[b & 0xf];
}

}  // namespace

void print_output_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> hold(output_lock());
  // Whatever another writer left in the stream's buffer goes first, so the line is written on
  // its own and in order.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string escape_log_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    const size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      append_hex_escape(out, c);
      ++i;
      continue;
    }
    // C1 controls are the two-byte sequences C2 80 to C2 9F.
    const bool control = c < 0x20 || c == 0x7f || (c == 0xc2 && static_cast<uint8_t>(s[i + 1]) < 0xa0);
    if (control || c == '"' || c == '\\') {
      for (size_t k = 0; k < len; ++k) append_hex_escape(out, static_cast<uint8_t>(s[i + k]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace pb
