#pragma once
// IP address values and their texts. Parsing accepts an IPv4 address in dotted decimal (four
// numbers 0-255, no leading zeros) or an IPv6 address in standard text form (groups of one to four
// hex digits of either case, at most one "::", optionally ending in a dotted IPv4 part); nothing
// else (no brackets, ports or zone ids). Formatting writes IPv4 as dotted decimal and IPv6 in the
// RFC 5952 canonical form, with IPv4-mapped addresses in the mixed form ::ffff:a.b.c.d. The
// formatter is our own because glibc's inet_ntop departs from RFC 5952 for some mixed forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pb {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes; the rest stay zero so that == compares values.
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
  }
  static IpAddress v6_from(const std::array<uint8_t, 16>& b) {
    IpAddress ip;
    ip.v6 = true;
    ip.bytes = b;
    return ip;
  }

  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  // An IPv4-mapped IPv6 address as its IPv4 value; any other address unchanged. IPv4-compatible
  // addresses (::a.b.c.d) are not converted.
  IpAddress unmapped() const;
  bool is_loopback() const;  // 127.0.0.0/8 or ::1 (after unmapping)

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

std::optional<IpAddress> parse_ipv4(std::string_view text);
std::optional<IpAddress> parse_ipv6(std::string_view text);
// IPv4 first, then IPv6. An IPv6 text stays IPv6 even when it is IPv4-mapped.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Dotted decimal for IPv4; RFC 5952 for IPv6 (mixed form for IPv4-mapped addresses).
std::string format_ip(const IpAddress& ip);

}  // namespace pb
