#include "common/ip_address.hpp"

#include <fmt/format.h>

namespace pb {

bool IpAddress::is_v4_mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddress IpAddress::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IpAddress::is_loopback() const {
  IpAddress u = unmapped();
  if (!u.v6) return u.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (u.bytes[i] != 0) return false;
  return u.bytes[15] == 1;
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  IpAddress ip;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    if (len == 0 || value > 255) return std::nullopt;
    if (len > 1 && text[start] == '0') return std::nullopt;  // leading zeros are ambiguous (octal)
    ip.bytes[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return ip;
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  // Groups before and after the "::" (if any), then an optional trailing IPv4 part.
  uint16_t head[8], tail[8];
  int nhead = 0, ntail = 0;
  bool compressed = false;
  std::optional<IpAddress> v4_tail;
  size_t pos = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    compressed = true;
    pos = 2;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }
  while (pos < text.size()) {
    // A dotted IPv4 part may only end the address.
    size_t end = text.find(':', pos);
    std::string_view field = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (field.find('.') != std::string_view::npos) {
      if (end != std::string_view::npos) return std::nullopt;
      v4_tail = parse_ipv4(field);
      if (!v4_tail) return std::nullopt;
      pos = text.size();
      break;
    }
    if (field.empty() || field.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : field) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return std::nullopt;
      value = value * 16 + unsigned(d);
    }
    if (nhead + ntail >= 8) return std::nullopt;
    (compressed ? tail[ntail++] : head[nhead++]) = static_cast<uint16_t>(value);
    if (end == std::string_view::npos) {
      pos = text.size();
      break;
    }
    pos = end + 1;
    if (pos < text.size() && text[pos] == ':') {
      if (compressed) return std::nullopt;  // a second "::"
      compressed = true;
      ++pos;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  int groups = nhead + ntail + (v4_tail ? 2 : 0);
  if (compressed ? groups > 7 : groups != 8) return std::nullopt;

  uint16_t all[8] = {};
  for (int i = 0; i < nhead; ++i) all[i] = head[i];
  int tail_start = 8 - ntail - (v4_tail ? 2 : 0);
  for (int i = 0; i < ntail; ++i) all[tail_start + i] = tail[i];
  if (v4_tail) {
    all[6] = static_cast<uint16_t>(v4_tail->bytes[0] << 8 | v4_tail->bytes[1]);
    all[7] = static_cast<uint16_t>(v4_tail->bytes[2] << 8 | v4_tail->bytes[3]);
  }
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 8; ++i) {
    b[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    b[2 * i + 1] = static_cast<uint8_t>(all[i]);
  }
  return IpAddress::v6_from(b);
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return v4;
  return parse_ipv6(text);
}

std::string format_ip(const IpAddress& ip) {
  if (!ip.v6) return fmt::format("{}.{}.{}.{}", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
  if (ip.is_v4_mapped())
    return fmt::format("::ffff:{}.{}.{}.{}", ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
  // The longest run of two or more zero groups; the first on a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace pb
