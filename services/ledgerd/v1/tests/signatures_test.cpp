#include "ledgerd/v1/signatures.hpp"

#include <gtest/gtest.h>

#include "agreement/shared_tx.hpp"
#include "common/ed25519.hpp"
#include "common/hash.hpp"
#include "formats/derived_ids.hpp"
#include "p256_signer.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

using testing::P256Signer;
using v1_samples::filled;

SigningKey key_of(uint8_t b) { return SigningKey::from_seed(filled<32>(b)); }

V1Transaction base_tx(const Key32& account) {
  V1Transaction tx;
  tx.network = filled<32>(0x01);
  tx.account = account;
  tx.max_fee = 10'000;
  tx.compute_limit = 1'000;
  tx.actions.push_back(V1Action{V1Action::Transfer{filled<32>(0x77), 5}});
  return tx;
}

Authorization own_ed(const SigningKey& k, const V1Transaction& tx) {
  return Authorization{Authorization::OwnEd25519{k.public_key(), k.sign(ByteView(v1_tx_hash(tx)))}};
}

// Each check gets a cache of its own, so no case is answered by an earlier one.
bool verify(const V1Transaction& tx) {
  VerifiedTxCache cache;
  return verify_v1_signatures(cache, v1_samples::encode_signed(tx), tx);
}

TEST(V1Signatures, SignersAndAuthorizationsPair) {
  const SigningKey a = key_of(1), b = key_of(2), c = key_of(3);
  V1Transaction tx = base_tx(a.public_key());
  tx.signatures = {own_ed(a, tx)};
  EXPECT_TRUE(verify(tx));

  V1Transaction two = tx;  // two authorizations, no sponsor
  two.signatures.push_back(own_ed(b, tx));
  EXPECT_FALSE(verify(two));

  V1Transaction sponsored = base_tx(a.public_key());
  sponsored.sponsor = b.public_key();
  sponsored.signatures = {own_ed(a, sponsored)};
  EXPECT_FALSE(verify(sponsored));  // sponsor without its authorization
  sponsored.signatures.push_back(own_ed(b, sponsored));
  EXPECT_TRUE(verify(sponsored));
  std::swap(sponsored.signatures[0], sponsored.signatures[1]);
  EXPECT_FALSE(verify(sponsored));  // each authorization must stand for the signer at its index

  V1Transaction self = base_tx(a.public_key());
  self.sponsor = a.public_key();
  self.signatures = {own_ed(a, self), own_ed(a, self)};
  EXPECT_FALSE(verify(self));  // sponsor equal to the account, both signatures valid

  V1Transaction other = base_tx(a.public_key());
  other.signatures = {own_ed(c, other)};
  EXPECT_FALSE(verify(other));  // own key that is not the account

  V1Transaction registered = base_tx(a.public_key());
  const Sig64 sig = c.sign(ByteView(v1_tx_hash(registered)));
  registered.signatures = {Authorization{Authorization::RegisteredEd25519{a.public_key(), c.public_key(), sig}}};
  EXPECT_TRUE(verify(registered));  // registration is the check's business, not this one's
  registered.signatures = {Authorization{Authorization::RegisteredEd25519{b.public_key(), c.public_key(), sig}}};
  EXPECT_FALSE(verify(registered));  // names another account than the signer

  V1Transaction tampered = base_tx(a.public_key());
  tampered.signatures = {own_ed(a, tampered)};
  tampered.max_fee += 1;  // the signature no longer covers the body
  EXPECT_FALSE(verify(tampered));
}

// The identity point as key and as R with S = 0 satisfies the cofactored and the lax equation for
// every message; strict verification must refuse it. Likewise a key that is not a curve point.
TEST(V1Signatures, SmallOrderForgeryRefused) {
  Key32 identity{};
  identity[0] = 1;
  V1Transaction tx = base_tx(identity);
  Sig64 forged{};
  forged[0] = 1;
  tx.signatures = {Authorization{Authorization::OwnEd25519{identity, forged}}};
  EXPECT_FALSE(verify(tx));

  Key32 not_a_point = filled<32>(0xff);
  not_a_point[31] = 0x7f;  // y = 2^255 - 1 is not below the field prime
  V1Transaction tx2 = base_tx(not_a_point);
  tx2.signatures = {Authorization{Authorization::OwnEd25519{not_a_point, forged}}};
  EXPECT_FALSE(verify(tx2));
}

struct PasskeyTx {
  P256Signer signer;
  V1Transaction tx;
  std::string id;
  PasskeyTx() {
    tx = base_tx(passkey_address(signer.public_key()));
    id = v1_tx_id(tx);
  }
  // An OwnPasskey assertion with the given pieces; the signature covers exactly them.
  bool check(const Bytes& auth_data, const std::string& client, std::optional<Sig64> sig = std::nullopt) {
    const Sig64 s = sig ? *sig : signer.assert_over(auth_data, client);
    tx.signatures = {Authorization{
        Authorization::OwnPasskey{signer.public_key(), auth_data, to_bytes(std::string_view(client)), s}}};
    return verify(tx);
  }
};

TEST(V1Signatures, PasskeyAssertions) {
  PasskeyTx p;
  const std::string good = testing::client_data(p.id);
  EXPECT_EQ(p.id.size(), 43u);
  EXPECT_TRUE(p.check(testing::authenticator_data(0x05), good));
  EXPECT_TRUE(p.check(testing::authenticator_data(0x45, 60), good));  // other flags and extensions ignored

  struct Case {
    const char* what;
    Bytes auth;
    std::string client;
    bool ok;
  };
  Bytes short_auth = testing::authenticator_data(0x05);
  short_auth.pop_back();  // 36 bytes
  const std::string nested128 = "{\"type\":\"webauthn.get\",\"challenge\":\"" + p.id +
                                "\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string nested129 = "{\"type\":\"webauthn.get\",\"challenge\":\"" + p.id +
                                "\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}";
  const Case cases[] = {
      {"36-byte authenticator data", short_auth, good, false},
      {"user present only", testing::authenticator_data(0x01), good, false},
      {"user verified only", testing::authenticator_data(0x04), good, false},
      {"registration type", testing::authenticator_data(0x05), testing::client_data(p.id, "webauthn.create"), false},
      {"padded challenge", testing::authenticator_data(0x05), testing::client_data(p.id + "="), false},
      {"challenge of another tx", testing::authenticator_data(0x05), testing::client_data(std::string(43, 'A')), false},
      {"trailing garbage", testing::authenticator_data(0x05), good + "x", false},
      {"trailing white space", testing::authenticator_data(0x05), " \t" + good + " \r\n\t", true},
      {"leading byte-order mark", testing::authenticator_data(0x05), "\xEF\xBB\xBF" + good, false},
      {"not an object", testing::authenticator_data(0x05), "[" + good + "]", false},
      {"type not a string", testing::authenticator_data(0x05), "{\"type\":1,\"challenge\":\"" + p.id + "\"}", false},
      {"later duplicate wins (good last)", testing::authenticator_data(0x05),
       "{\"type\":\"webauthn.get\",\"challenge\":\"x\",\"challenge\":\"" + p.id + "\"}", true},
      {"later duplicate wins (bad last)", testing::authenticator_data(0x05),
       "{\"type\":\"webauthn.get\",\"challenge\":\"" + p.id + "\",\"challenge\":\"x\"}", false},
      {"invalid UTF-8 in a member", testing::authenticator_data(0x05),
       "{\"type\":\"webauthn.get\",\"challenge\":\"" + p.id + "\",\"o\":\"\xC3\x28\"}", false},
      {"depth 128", testing::authenticator_data(0x05), nested128, true},
      {"depth 129", testing::authenticator_data(0x05), nested129, false},
  };
  for (const Case& c : cases) EXPECT_EQ(p.check(c.auth, c.client), c.ok) << c.what;
}

TEST(V1Signatures, PasskeySignatureRanges) {
  PasskeyTx p;
  const Bytes auth = testing::authenticator_data(0x05);
  const std::string client = testing::client_data(p.id);
  const Sig64 low = p.signer.assert_over(auth, client);
  ASSERT_FALSE(P256Signer::is_high(low));
  EXPECT_TRUE(p.check(auth, client, low));
  const Sig64 high = P256Signer::flip_s(low);  // verifies mathematically; refused by the rule
  EXPECT_FALSE(p.check(auth, client, high));
  EXPECT_TRUE(p.check(auth, client, P256Signer::flip_s(high)));  // n − s of the high one

  Sig64 zero_r = low;
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  EXPECT_FALSE(p.check(auth, client, zero_r));
  Sig64 zero_s = low;
  std::fill(zero_s.begin() + 32, zero_s.end(), 0);
  EXPECT_FALSE(p.check(auth, client, zero_s));
  Sig64 big_r = low;  // r = n
  const uint8_t n[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                         0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  std::copy(n, n + 32, big_r.begin());
  EXPECT_FALSE(p.check(auth, client, big_r));
  Sig64 other = low;
  other[5] ^= 1;
  EXPECT_FALSE(p.check(auth, client, other));
}

TEST(V1Signatures, PasskeyKeyDecoding) {
  PasskeyTx p;
  const Bytes auth = testing::authenticator_data(0x05);
  const std::string client = testing::client_data(p.id);
  const Sig64 sig = p.signer.assert_over(auth, client);
  P256Key flipped = p.signer.public_key();
  flipped[0] ^= 1;  // the other y: a valid point, but not the signer's key
  EXPECT_FALSE(verify_passkey_assertion(flipped, auth, as_bytes(client), sig, p.id));
  P256Key uncompressed_prefix = p.signer.public_key();
  uncompressed_prefix[0] = 0x04;
  EXPECT_FALSE(verify_passkey_assertion(uncompressed_prefix, auth, as_bytes(client), sig, p.id));
  P256Key beyond_field = filled<33>(0xff);  // x above the field prime
  beyond_field[0] = 0x02;
  EXPECT_FALSE(verify_passkey_assertion(beyond_field, auth, as_bytes(client), sig, p.id));
  EXPECT_TRUE(verify_passkey_assertion(p.signer.public_key(), auth, as_bytes(client), sig, p.id));
  EXPECT_GE(p256_key_cache_size(), 1u);
}

TEST(V1Signatures, RegisteredPasskeyAndSponsorMix) {
  P256Signer device;
  const SigningKey account = key_of(9), sponsor = key_of(10);
  V1Transaction tx = base_tx(account.public_key());
  tx.sponsor = sponsor.public_key();
  const std::string client = testing::client_data(v1_tx_id(tx));
  const Bytes auth = testing::authenticator_data(0x05);
  tx.signatures = {Authorization{Authorization::RegisteredPasskey{account.public_key(), device.public_key(), auth,
                                                                  to_bytes(std::string_view(client)),
                                                                  device.assert_over(auth, client)}},
                   own_ed(sponsor, tx)};
  EXPECT_TRUE(verify(tx));
}

TEST(V1Signatures, CacheOfVerifiedTransactions) {
  const SigningKey a = key_of(1);
  V1Transaction tx = base_tx(a.public_key());
  tx.signatures = {own_ed(a, tx)};
  const Bytes raw = v1_samples::encode_signed(tx);

  VerifiedTxCache cache(3);
  EXPECT_TRUE(verify_v1_signatures(cache, raw, tx));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(blake3(raw)));

  // A hit answers from the set alone: these bytes carry a broken signature, yet pass once cached.
  V1Transaction broken = tx;
  std::get<Authorization::OwnEd25519>(broken.signatures[0].value).signature[0] ^= 1;
  const Bytes broken_raw = v1_samples::encode_signed(broken);
  EXPECT_FALSE(verify_v1_signatures(cache, broken_raw, broken));  // one changed byte: verified afresh
  EXPECT_EQ(cache.size(), 1u);                                    // failures are not remembered
  cache.insert(blake3(broken_raw));
  EXPECT_TRUE(verify_v1_signatures(cache, broken_raw, broken));

  // At the bound the next success empties the set and leaves only its own key.
  V1Transaction t2 = tx;
  t2.sequence = 2;
  t2.signatures = {own_ed(a, t2)};
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(verify_v1_signatures(cache, v1_samples::encode_signed(t2), t2));
  EXPECT_EQ(cache.size(), 3u);
  V1Transaction t3 = tx;
  t3.sequence = 3;
  t3.signatures = {own_ed(a, t3)};
  EXPECT_TRUE(verify_v1_signatures(cache, v1_samples::encode_signed(t3), t3));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(blake3(v1_samples::encode_signed(t3))));
  EXPECT_FALSE(cache.contains(blake3(raw)));
  EXPECT_EQ(VERIFIED_TX_CACHE_LIMIT, 1'048'576u);
}

// A queued transaction's id is the cache key, so a caller holding it verifies without hashing the
// bytes again and fills the same entry as one that hashes them.
TEST(V1Signatures, AQueuedTransactionsIdIsTheCacheKey) {
  const SigningKey a = key_of(7);
  V1Transaction tx = base_tx(a.public_key());
  tx.sequence = 77;
  tx.signatures = {own_ed(a, tx)};
  const Bytes raw = v1_samples::encode_signed(tx);
  const Hash32 id = tx_id(raw);
  ASSERT_EQ(id, blake3(raw));
  EXPECT_TRUE(verify_v1_signatures(raw, tx, &id));
  EXPECT_TRUE(verified_tx_cache().contains(blake3(raw)));

  V1Transaction broken = tx;
  std::get<Authorization::OwnEd25519>(broken.signatures[0].value).signature[0] ^= 1;
  const Bytes broken_raw = v1_samples::encode_signed(broken);
  const Hash32 broken_id = tx_id(broken_raw);
  EXPECT_FALSE(verify_v1_signatures(broken_raw, broken, &broken_id));
  EXPECT_FALSE(verified_tx_cache().contains(blake3(broken_raw)));
}

}  // namespace
}  // namespace pb
