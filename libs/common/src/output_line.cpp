#include "common/output_line.hpp"

#include <cstdio>
#include <mutex>

#include "common/utf8.hpp"

namespace pb {

namespace {

std::mutex& output_lock() {
  static std::mutex m;
  return m;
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
    size_t end = i;
    const size_t len = next_code_point(s, end) ? end - i : 0;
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
