/*
 * Fixes the JSON text of certificates and the rules for reading it back. The tests go from the
 * whole text, through single signature entries and named lists of them, to complete certificates,
 * so a refusal can be traced to the level that causes it. sig and hex_of build the same signature
 * as bytes and as text from one fill byte, which lets expected values be written without calling
 * the code under test.
 */
#include "ledgerd/engine/certificate_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pb {
namespace {

Sig64 sig(uint8_t fill) {
  Sig64 s;
  s.fill(fill);
  return s;
}

// Writes the high half of the byte first, in lower case: 0xAB with the default size gives "ab" 64
// times, 128 digits. Other sizes make signatures of the wrong length.
std::string hex_of(uint8_t fill, size_t bytes = 64) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(digits[fill >> 4]);
    out.push_back(digits[fill & 15]);
  }
  return out;
}

TEST(CertificateJson, ExactText) {
  Certificate c;
  // The largest 64-bit value shows that the iteration is kept as an integer; a double could not
  // hold it exactly.
  c.iteration = 18446744073709551615u;
  c.votes = {{3, sig(0xAB)}, {0, sig(0x01)}};
  c.finals = {{65535, sig(0xF0)}};
  // The text has no spaces and its keys are in alphabetical order. Entries keep the order they
  // were given, so voter 3 stays ahead of voter 0.
  EXPECT_EQ(certificate_json(c), "{\"finals\":[[65535,\"" + hex_of(0xF0) +
                                     "\"]],\"iteration\":18446744073709551615,"
                                     "\"votes\":[[3,\"" +
                                     hex_of(0xAB) + "\"],[0,\"" + hex_of(0x01) + "\"]]}");
  EXPECT_EQ(certificate_json(Certificate{}), "{\"finals\":[],\"iteration\":0,\"votes\":[]}");
  EXPECT_EQ(certificate_signatures_json({}), "[]");

  auto back = read_certificate_json(certificate_json(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(CertificateJson, EntryRules) {
  const std::string good = "\"" + hex_of(0xAB) + "\"";
  // A voter number must be written as an integer from 0 to 65535, so 3.0 and 3e0 are refused
  // although they equal 3. The signature must be exactly 128 hex digits.
  struct Case {
    std::string element;
    bool accepted;
  } cases[] = {
      {"[7," + good + "]", true},
      {"[7,\"" + std::string(128, 'A') + "\"]", true},  // upper case hex
      {"[65535," + good + ",\"extra\",null]", true},    // later elements ignored
      {"[0," + good + "]", true},
      {"[65536," + good + "]", false},
      {"[70000," + good + "]", false},
      {"[-1," + good + "]", false},
      {"[3.0," + good + "]", false},
      {"[3e0," + good + "]", false},
      {"[\"3\"," + good + "]", false},
      {"[7]", false},
      {"[]", false},
      {"{\"7\":" + good + "}", false},
      {"[7,\"" + hex_of(0xAB, 63) + "\"]", false},
      {"[7,\"" + hex_of(0xAB, 65) + "\"]", false},
      {"[7,\"" + hex_of(0xAB).substr(1) + "\"]", false},  // odd number of digits
      {"[7,\"" + hex_of(0xAB).replace(0, 1, "g") + "\"]", false},
      {"[7,null]", false},
  };
  for (const Case& c : cases) {
    // Every element is valid JSON by itself, so a refusal further down comes from the entry rules
    // and not from the JSON reader.
    auto value = read_json(c.element);
    ASSERT_TRUE(value) << c.element;
    auto entry = parse_certificate_signature(*value);
    EXPECT_EQ(entry.has_value(), c.accepted) << c.element;
    // One bad element makes the whole list fail; a good one reads with its voter and signature.
    auto list =
        read_certificate_signatures(read_json("{\"votes\":[[1," + good + "]," + c.element + "]}").value(), "votes");
    EXPECT_EQ(list.has_value(), c.accepted) << c.element;
    if (c.accepted) {
      // The list holds the fixed entry of voter 1 and the element under test.
      ASSERT_EQ(list->size(), 2u);
      EXPECT_EQ((*list)[0], (CertificateEntry{1, sig(0xAB)}));
    }
  }
  // The table checks only that upper case digits are accepted; this checks that they give the
  // right bytes.
  auto upper = parse_certificate_signature(read_json("[9,\"" + std::string(128, 'C') + "\"]").value());
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, (CertificateEntry{9, sig(0xCC)}));
}

TEST(CertificateJson, ListAndCertificateRefusals) {
  const std::string entry = "[1,\"" + hex_of(0x11) + "\"]";
  EXPECT_EQ(read_certificate_signatures(read_json("{\"finals\":[]}").value(), "finals"),
            std::vector<CertificateEntry>{});
  // A missing list is refused, unlike the empty one above, which reads as no entries.
  EXPECT_FALSE(read_certificate_signatures(read_json("{\"finals\":[]}").value(), "votes"));
  EXPECT_FALSE(read_certificate_signatures(read_json("{\"votes\":{}}").value(), "votes"));
  EXPECT_FALSE(read_certificate_signatures(read_json("{\"votes\":null}").value(), "votes"));
  EXPECT_FALSE(read_certificate_signatures(read_json("[[" + entry + "]]").value(), "votes"));
  // Neither order nor repeated voters are the reader's concern.
  EXPECT_EQ(
      read_certificate_signatures(read_json("{\"votes\":[" + entry + "," + entry + "]}").value(), "votes")->size(), 2u);

  // Everything a certificate needs except the iteration, so the iteration can be varied alone.
  const std::string lists = "\"votes\":[" + entry + "],\"finals\":[]";
  EXPECT_TRUE(read_certificate_json("{\"iteration\":5," + lists + "}"));
  EXPECT_TRUE(read_certificate_json(" {\"iteration\":18446744073709551615," + lists + "} "));
  // 18446744073709551616 is 2^64, one more than the value accepted above. The others lack one of
  // the three keys, are not an object, have text after the object or hold a signature of 63 bytes.
  for (const std::string& bad : std::vector<std::string>{
           "{\"iteration\":-1," + lists + "}", "{\"iteration\":18446744073709551616," + lists + "}",
           "{\"iteration\":1.5," + lists + "}", "{\"iteration\":\"5\"," + lists + "}", "{" + lists + "}",
           "{\"iteration\":5,\"votes\":[]}", "{\"iteration\":5,\"finals\":[]}", "[]", "5", "not json",
           "{\"iteration\":5," + lists + "} x",
           "{\"iteration\":5,\"votes\":[[1,\"" + hex_of(0x11, 63) + "\"]],\"finals\":[]}"}) {
    EXPECT_FALSE(read_certificate_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace pb
