#include "formats/derived_ids.hpp"

#include <gtest/gtest.h>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

using v1_samples::filled;

Hash32 counting_hash() {
  Hash32 h;
  for (size_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  return h;
}

// Every expected value below is the output of `b3sum --derive-key CONTEXT --no-names` over inputs
// built with Python (struct.pack '>I' / '>Q' for the big-endian integers); the chunk indices are
// Python's int.from_bytes(digest[:8], "big") % chunks.
TEST(DerivedIds, TransactionAndIndexIdsMatchB3sum) {
  struct Case {
    Hash32 (*fn)(const Hash32&, uint32_t);
    uint32_t index;
    const char* hex;
  };
  const Case cases[] = {
      {token_id, 0, "304c7b6977a33e0ca3654cc0bafb15ae455b6410f9096d24cff6f0084631ef02"},
      {token_id, 1, "df69ed67511909c6e097f10b114765c9ff1b39f20a6a7a69705b63ac21b94c3a"},
      {token_id, 0x01020304, "460b0b1a9cacd2ed855a51849659cb453bbe097395b97733d85e765dad542f0f"},
      {storage_deal_id, 0, "8cac46fd20eae681b9892d6468d39b934fbc7f69dafa83b3b26363753268882f"},
      {storage_deal_id, 1, "775507748f828ad0e9f3db94edb35eeda7ad7dfbac3a29d0cdcb93c2ff4236f2"},
      {storage_deal_id, 0x01020304, "fe3ac41d3e4cee65873f16c179f437f44e58a6bbbe907b2a03a93d5f3dd0a341"},
      {deploy_address, 0, "69b3b148a05d060b3836d4ee36460dfe4887c59792a4972d7f9e50c901316af7"},
      {deploy_address, 1, "02dc588dd6f325fef0626d63b81400caa37abed9e180ae4ab15ca24671b07b1d"},
      {deploy_address, 0x01020304, "9ff39b6631de4ad4c8ab8c92c79a3af26ed39816d159274b734fdf24a4f18f1b"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.fn(counting_hash(), c.index)), c.hex) << c.hex;
}

TEST(DerivedIds, AccountIdsMatchB3sum) {
  EXPECT_EQ(to_hex(escrow_id(filled<32>(1), filled<32>(2))),
            "0b990be24b722c80eb58bdd940ea17183662fae6e9a4a98ad0fdde8a5a0dcbb6");
  EXPECT_EQ(to_hex(bandwidth_channel_id(filled<32>(0x0a), filled<32>(0x0b), filled<32>(0x0c))),
            "bf649c87d3b82e411b694508197d685e42661e775582c078331e05e0294619a8");
  P256Key pk = filled<33>(0x5a);
  pk[0] = 0x02;
  EXPECT_EQ(to_hex(passkey_address(pk)), "862d87c59b9c40975c5243e71f8178f5807185a7b0881b607f90246ec10b015c");
}

TEST(StorageChallenge, WordsAreBigEndianHalvesOfTheHash) {
  // Hash 8859de8983a18562 f659f08452b7d2d7 ...: seed 0x33.., provider 0x44.., k = 7.
  StorageChallengeWords w = storage_challenge_words(filled<32>(0x33), filled<32>(0x44), 7);
  EXPECT_EQ(w.deal_word, 9825128744285734242ull);
  EXPECT_EQ(w.chunk_word, 17751483857371648727ull);
  EXPECT_NE(storage_challenge_words(filled<32>(0x33), filled<32>(0x44), 8), w);
}

TEST(StorageChallenge, LeaseChunkBoundsAndValues) {
  // seed 0x33.., deal 0x55.., round 0x0102030405060708, signer 0x66..: the first eight bytes of
  // the hash are 11521903382042759644 big-endian.
  auto chunk = [](uint32_t size) {
    return lease_challenge_chunk(filled<32>(0x33), filled<32>(0x55), 0x0102030405060708, filled<32>(0x66), size);
  };
  EXPECT_EQ(chunk(0), std::nullopt);
  EXPECT_EQ(chunk(8193), std::nullopt);
  EXPECT_EQ(chunk(1), 0u);
  EXPECT_EQ(chunk(256), 0u);
  EXPECT_EQ(chunk(5000), 4u);   // 20 chunks
  EXPECT_EQ(chunk(8191), 28u);  // 32 chunks
  EXPECT_EQ(chunk(8192), 28u);
  // With 257 bytes there are two chunks; over many seeds both are asked for and nothing else.
  bool seen[2] = {false, false};
  for (uint8_t s = 0; s < 64; ++s) {
    auto c = lease_challenge_chunk(filled<32>(s), filled<32>(0x55), s, filled<32>(0x66), 257);
    ASSERT_TRUE(c.has_value());
    ASSERT_LT(*c, 2u);
    seen[*c] = true;
    EXPECT_EQ(lease_challenge_chunk(filled<32>(s), filled<32>(0x55), s, filled<32>(0x66), 256), 0u);
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(BandwidthReceipt, MessageAndStrictCheck) {
  EXPECT_EQ(to_hex(bandwidth_receipt_message(filled<32>(0x77), 0x0102030405060708)),
            "db0e9b400e6c704025bb8ae6a6d0b038df518b3a2ba029f9b4c3be2d94c3e53c");

  SigningKey reader = SigningKey::from_seed(filled<32>(0x31));
  Hash32 channel = bandwidth_channel_id(filled<32>(1), reader.public_key(), filled<32>(2));
  Hash32 message = bandwidth_receipt_message(channel, 5000);
  Sig64 sig = reader.sign(ByteView(message));
  EXPECT_TRUE(verify_bandwidth_receipt(reader.public_key(), channel, 5000, sig));
  EXPECT_FALSE(verify_bandwidth_receipt(reader.public_key(), channel, 5001, sig));
  EXPECT_FALSE(verify_bandwidth_receipt(reader.public_key(), filled<32>(9), 5000, sig));
  EXPECT_FALSE(verify_bandwidth_receipt(filled<32>(0x31), channel, 5000, sig));

  // y = 2 has no x on the curve: 32 bytes that are no point give false, not a failure.
  Key32 not_a_point{};
  not_a_point[0] = 2;
  ASSERT_FALSE(ed25519_is_point(not_a_point));
  EXPECT_FALSE(verify_bandwidth_receipt(not_a_point, channel, 5000, sig));
}

}  // namespace
}  // namespace pb
