#include <gtest/gtest.h>

#include "common/ip_address.hpp"

namespace pb {
namespace {

// Canonical forms follow RFC 5952 section 4 (and its examples), written out by hand.
TEST(IpAddress, CanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::2:3", "::2:3"},
      {"::1.2.3.4", "::102:304"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is not shortened
      {"2001:db8::0:1", "2001:db8::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longer run wins
      {"2001:db8:0:0:1:0:0:2", "2001:db8::1:0:0:2"},  // the first run on a tie
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FD00::7", "fd00::7"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"10.0.0.7", "10.0.0.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip_address(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(format_ip(*ip), c.out) << c.in;
  }
}

TEST(IpAddress, Refusals) {
  for (const char* bad : {"",
                          "1.2.3",
                          "1.2.3.4.5",
                          "256.1.1.1",
                          "01.2.3.4",
                          "1.2.3.-4",
                          " 1.2.3.4",
                          "1:2:3:4:5:6:7:8:9",
                          "1::2::3",
                          ":1::2",
                          "1::2:",
                          "12345::",
                          "g::1",
                          "[::1]",
                          "::1%eth0",
                          "1:2:3:4:5:6:7:1.2.3.4",
                          "::1.2.3.4:5",
                          "1.2.3.4:80",
                          ":",
                          ":::"})
    EXPECT_FALSE(parse_ip_address(bad)) << bad;
}

TEST(IpAddress, MappedAndLoopback) {
  auto mapped = *parse_ip_address("::ffff:192.0.2.5");
  EXPECT_TRUE(mapped.v6);
  EXPECT_TRUE(mapped.is_v4_mapped());
  EXPECT_EQ(mapped.unmapped(), *parse_ip_address("192.0.2.5"));
  auto compat = *parse_ip_address("::192.0.2.5");
  EXPECT_FALSE(compat.is_v4_mapped());
  EXPECT_EQ(compat.unmapped(), compat);
  EXPECT_TRUE(parse_ip_address("127.3.4.5")->is_loopback());
  EXPECT_TRUE(parse_ip_address("::ffff:127.0.0.1")->is_loopback());
  EXPECT_TRUE(parse_ip_address("::1")->is_loopback());
  EXPECT_FALSE(parse_ip_address("::2")->is_loopback());
  EXPECT_FALSE(parse_ip_address("128.0.0.1")->is_loopback());
}

}  // namespace
}  // namespace pb
