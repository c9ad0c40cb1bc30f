#include "pbwallet/wallet.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "formats/v1_transaction.hpp"

namespace pb {
namespace {

TEST(Wallet, SignedTransferDecodesAndVerifies) {
  Seed32 seed{};
  seed[0] = 7;
  const SigningKey payer = SigningKey::from_seed(seed);
  TransferOrder order;
  order.network[0] = 0x11;
  order.to[31] = 0x22;
  order.amount = 12'345;
  order.sequence = 9;
  const Bytes raw = sign_transfer(payer, order);

  auto decoded = decode_v1_transaction(raw);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->network, order.network);
  EXPECT_EQ(decoded->account, payer.public_key());
  EXPECT_EQ(decoded->sequence, 9u);
  EXPECT_EQ(decoded->lane, 0u);
  ASSERT_EQ(decoded->actions.size(), 1u);
  const auto* transfer = decoded->actions[0].get<V1Action::Transfer>();
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->to, order.to);
  EXPECT_EQ(transfer->amount, 12'345u);
  ASSERT_EQ(decoded->signatures.size(), 1u);
  const auto* own = decoded->signatures[0].get<Authorization::OwnEd25519>();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->key, payer.public_key());
  const Hash32 message = v1_tx_hash(*decoded);
  EXPECT_TRUE(ed25519_verify(payer.public_key(), ByteView(message), own->signature));
  // Any other sequence is another message.
  order.sequence = 10;
  EXPECT_NE(sign_transfer(payer, order), raw);
}

TEST(Wallet, LookupHashIsBase64OfSha256) {
  // SHA-256 of "abc" (FIPS 180-2 example), base64 of its 32 bytes.
  const std::string abc = "abc";
  EXPECT_EQ(tx_lookup_hash(as_bytes(abc)), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(Wallet, KeyHexTakesExactly64Digits) {
  EXPECT_TRUE(parse_key_hex(std::string(64, 'A')).has_value());
  EXPECT_FALSE(parse_key_hex(std::string(63, 'a')).has_value());
  EXPECT_FALSE(parse_key_hex(std::string(66, 'a')).has_value());
  EXPECT_FALSE(parse_key_hex(std::string(62, 'a') + "zz").has_value());
}

}  // namespace
}  // namespace pb
