// The canonical-form property: whatever decodes re-encodes to exactly the bytes received. Checked
// on random valid transactions and on every single-byte change of them that still decodes, which
// is where a lenient reader (a non-minimal varint, a flag of 2 taken as present, a writable byte
// of 2 taken as true) would show.

#include <gtest/gtest.h>

#include "formats/v1_transaction.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

// For an input that decodes: the body re-encodes to the input's prefix and the whole signed form
// (with the test writer for authorizations) to the whole input.
void expect_canonical(ByteView input) {
  auto tx = decode_v1_transaction(input);
  if (!tx) return;
  Bytes body = encode_v1_body(*tx);
  ASSERT_LE(body.size(), input.size());
  ASSERT_TRUE(std::equal(body.begin(), body.end(), input.begin())) << "body differs";
  Bytes whole = v1_samples::encode_signed(*tx);
  ASSERT_TRUE(std::equal(whole.begin(), whole.end(), input.begin(), input.end())) << "signed form differs";
}

TEST(V1Canonical, RandomTransactionsRoundTrip) {
  v1_samples::Generator gen(20240601);
  for (int i = 0; i < 400; ++i) {
    V1Transaction tx = gen.transaction(i % 50 == 0 ? kMaxDeployCode : 512);
    Bytes raw = v1_samples::encode_signed(tx);
    auto back = decode_v1_transaction(raw);
    ASSERT_TRUE(back.has_value()) << "transaction " << i << ": " << tx_decode_error_name(back.error());
    ASSERT_EQ(*back, tx) << "transaction " << i;
    ASSERT_NO_FATAL_FAILURE(expect_canonical(raw));
  }
}

TEST(V1Canonical, SingleByteMutationsThatDecodeAreCanonical) {
  // Small strings keep every position of every input within reach of the loop below.
  v1_samples::Generator gen(77, 40);
  static const uint8_t kValues[] = {0x00, 0x01, 0x02, 0x7f, 0x80, 0x81, 0xff};
  size_t still_decoding = 0;
  for (int i = 0; i < 30; ++i) {
    Bytes raw = v1_samples::encode_signed(gen.transaction());
    // Every position with a few telling values on small inputs; random positions on larger ones.
    size_t positions = std::min<size_t>(raw.size(), 400);
    for (size_t k = 0; k < positions; ++k) {
      size_t at = raw.size() <= 400 ? k : gen.below(raw.size());
      uint8_t original = raw[at];
      for (uint8_t v : kValues) {
        if (v == original) continue;
        raw[at] = v;
        if (decode_v1_transaction(raw)) ++still_decoding;
        ASSERT_NO_FATAL_FAILURE(expect_canonical(raw)) << "transaction " << i << ", byte " << at;
      }
      raw[at] = static_cast<uint8_t>(original ^ (1u << gen.below(8)));
      ASSERT_NO_FATAL_FAILURE(expect_canonical(raw)) << "transaction " << i << ", byte " << at;
      raw[at] = original;
    }
  }
  // Most changes fall on keys, amounts and data and still decode, so the property was exercised.
  EXPECT_GT(still_decoding, 1000u);
}

}  // namespace
}  // namespace pb
