#include "agreement/checkpoint.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "agreement/testing/test_keys.hpp"

namespace pb {
namespace {

using testing::filled;

const Hash32 kChain = filled(0x77);
const CheckpointRootList kRoots{filled(1), filled(2), filled(3), filled(4)};

CheckpointBytes signed_record(const SigningKey& key, uint16_t voter, uint64_t height) {
  return encode_checkpoint(height, kRoots, voter, sign_checkpoint(key, kChain, height, kRoots));
}

TEST(Checkpoint, EveryByteIsBound) {
  testing::Voters v(2);
  const CheckpointKeys keys{{1, {v.keys[1]}}};
  const CheckpointBytes rec = signed_record(v.signing[1], 1, 500);
  auto ok = verify_checkpoint(rec, kChain, keys);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->voter, 1);
  EXPECT_EQ(ok->height, 500u);
  EXPECT_EQ(ok->roots, kRoots);

  // Any flipped bit of the height, the roots or the signature fails; so does the voter id (it
  // names other keys, or none).
  for (size_t i = 0; i < rec.size(); ++i) {
    CheckpointBytes bad = rec;
    bad[i] ^= 0x01;
    EXPECT_FALSE(verify_checkpoint(bad, kChain, keys).has_value()) << "byte " << i;
  }
  EXPECT_FALSE(verify_checkpoint(rec, filled(0x78), keys).has_value());  // another chain
}

TEST(Checkpoint, LengthsKeysAndHeights) {
  testing::Voters v(3);
  const CheckpointBytes rec = signed_record(v.signing[0], 0, 7);
  const CheckpointKeys keys{{0, {v.keys[0]}}};

  Bytes longer(rec.begin(), rec.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_checkpoint(longer, kChain, keys).has_value());
  EXPECT_FALSE(verify_checkpoint(ByteView(rec.data(), 201), kChain, keys).has_value());
  EXPECT_FALSE(decode_checkpoint(ByteView(rec.data(), 201)).has_value());

  // Any of the signer's keys will do, in any position; a key that does not decode is passed over.
  Key32 not_a_point;
  not_a_point.fill(0xff);
  EXPECT_TRUE(verify_checkpoint(rec, kChain, CheckpointKeys{{0, {not_a_point, v.keys[2], v.keys[0]}}}).has_value());
  EXPECT_FALSE(verify_checkpoint(rec, kChain, CheckpointKeys{{0, {v.keys[1], v.keys[2]}}}).has_value());
  EXPECT_FALSE(verify_checkpoint(rec, kChain, CheckpointKeys{{0, {}}}).has_value());
  EXPECT_FALSE(verify_checkpoint(rec, kChain, CheckpointKeys{{1, {v.keys[0]}}}).has_value());  // no keys for 0

  for (uint64_t h : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
    auto r = verify_checkpoint(signed_record(v.signing[0], 0, h), kChain, keys);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->height, h);
  }
}

TEST(Checkpoint, RootOrderAndSigners) {
  CheckpointRootList swapped = kRoots;
  std::swap(swapped[1], swapped[2]);
  EXPECT_NE(checkpoint_digest(kChain, 3, kRoots), checkpoint_digest(kChain, 3, swapped));

  // The same content signed by two voters differs in the voter id and the signature only.
  testing::Voters v(2);
  const CheckpointBytes a = signed_record(v.signing[0], 0, 9);
  const CheckpointBytes b = signed_record(v.signing[1], 1, 9);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i >= 2 && i < 138) {
      EXPECT_EQ(a[i], b[i]) << i;
    }
  }
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 138, a.end()), std::vector<uint8_t>(b.begin() + 138, b.end()));
}

}  // namespace
}  // namespace pb
