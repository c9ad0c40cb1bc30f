#pragma once
// Shared pieces of the decoder tests: a builder for writing inputs out by hand (independently of
// the library's writers), and the check of a table of inputs that must either fail with a given
// code or decode and write back to exactly the same bytes.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string_view>

#include "formats/cursor.hpp"

namespace pb::v1_cases {

struct HandBytes {
  Writer w;
  HandBytes& u8(uint8_t b) {
    w.u8(b);
    return *this;
  }
  HandBytes& fill(size_t n, uint8_t b) {
    w.buffer().insert(w.buffer().end(), n, b);
    return *this;
  }
  HandBytes& varint(uint32_t v) {
    write_varint(w, v);
    return *this;
  }
  HandBytes& le32(uint32_t v) {
    w.le32(v);
    return *this;
  }
  HandBytes& le64(uint64_t v) {
    w.le64(v);
    return *this;
  }
  HandBytes& text(std::string_view s) {
    w.bytes(s);
    return *this;
  }
  // A bounded string: its length as a varint, then the text.
  HandBytes& str(std::string_view s) { return varint(static_cast<uint32_t>(s.size())).text(s); }
  // A bounded string of n bytes of value b.
  HandBytes& str(size_t n, uint8_t b) { return varint(static_cast<uint32_t>(n)).fill(n, b); }
  Bytes done() { return w.view(); }
};

struct CodedCase {
  const char* name;
  Bytes input;
  std::optional<TxDecodeError> error;  // none: decodes
};

// `decode` maps bytes to a V1Decoded value, `encode` a value back to bytes.
template <class Decode, class Encode>
void check_coded_cases(std::span<const CodedCase> cases, Decode decode, Encode encode) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = decode(tc.input);
    if (tc.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(tx_decode_error_name(r.error()), tx_decode_error_name(*tc.error));
    } else {
      ASSERT_TRUE(r.has_value()) << tx_decode_error_name(r.error());
      EXPECT_EQ(encode(*r), tc.input);
    }
  }
}

}  // namespace pb::v1_cases
