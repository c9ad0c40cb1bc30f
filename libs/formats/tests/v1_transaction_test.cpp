#include "formats/v1_transaction.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

using E = TxDecodeError;

// The shortest transaction, written out by hand: version 1, network 0x11.., account 0x22..,
// lane 3, sequence 0x0102030405060708, no expiry, no sponsor, max_fee 1000, compute_price 5, no
// reserved field, compute_limit 200000, no reference, one CancelRecovery (tag 8), no signatures.
// Field offsets: lane 65, sequence 67, expiry flag 75, sponsor flag 76, max_fee 77,
// compute_price 85, reserved flag 93, compute_limit 94, reference flag 98, action count 99,
// action tag 100, signature count 101.
const char* const kMinimalHex =
    "011111111111111111111111111111111111111111111111111111111111111111222222222222222222222222"
    "2222222222222222222222222222222222222222030008070605040302010000e8030000000000000500000000"
    "00000000400d030000010800";

Bytes minimal() { return from_hex(kMinimalHex).value(); }

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes patched(Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
  size_t i = at;
  for (uint8_t x : bytes) b[i++] = x;
  return b;
}

// The header up to the action count, then the given tail.
Bytes header_then(const Bytes& tail) { return concat(prefix(minimal(), 99), tail); }

TEST(V1Transaction, MinimalTransactionDecodesAndHashes) {
  Bytes raw = minimal();
  ASSERT_EQ(raw.size(), 102u);
  auto tx = decode_v1_transaction(raw);
  ASSERT_TRUE(tx.has_value()) << tx_decode_error_name(tx.error());
  EXPECT_EQ(tx->network, v1_samples::filled<32>(0x11));
  EXPECT_EQ(tx->account, v1_samples::filled<32>(0x22));
  EXPECT_EQ(tx->lane, 3);
  EXPECT_EQ(tx->sequence, 0x0102030405060708u);
  EXPECT_FALSE(tx->expiry || tx->sponsor || tx->reserved || tx->reference);
  EXPECT_EQ(tx->max_fee, 1000u);
  EXPECT_EQ(tx->compute_price, 5u);
  EXPECT_EQ(tx->compute_limit, 200000u);
  ASSERT_EQ(tx->actions.size(), 1u);
  EXPECT_NE(tx->actions[0].get<V1Action::CancelRecovery>(), nullptr);
  EXPECT_TRUE(tx->signatures.empty());

  EXPECT_EQ(encode_v1_body(*tx), prefix(raw, 101));
  // b3sum --derive-key "ZOLT transaction v1" over the first 101 bytes; the id is Python's
  // base64.urlsafe_b64encode of that digest with the padding removed.
  EXPECT_EQ(to_hex(v1_tx_hash(*tx)), "07837c95bac5205140f10661ae82772ff8a5803b317feda63854072f1a831ecc");
  EXPECT_EQ(v1_tx_id(*tx), "B4N8lbrFIFFA8QZhroJ3L_ilgDsxf-2mOFQHLxqDHsw");
}

TEST(V1Transaction, EveryHeaderOptionPresentMatchesB3sum) {
  // Lane 15, sequence 2^64-1, expiry 1700000000, sponsor 0xcc.., max_fee 2^63, compute_price 7,
  // compute_limit 1400000, reference 0xdd.., one Transfer of 123456789 to 0xee.., written by hand
  // (Python struct.pack '<'); hash by b3sum --derive-key "ZOLT transaction v1".
  Bytes body = from_hex(
                   "01aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbb"
                   "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb0f00ffffffffffffffff0100f153650000000001cccccc"
                   "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccc000000000000008007000000000000"
                   "0000c05c150001dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd0100eeeeee"
                   "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee15cd5b0700000000")
                   .value();
  ASSERT_EQ(body.size(), 213u);
  auto tx = decode_v1_transaction(concat(body, {0x00}));
  ASSERT_TRUE(tx.has_value()) << tx_decode_error_name(tx.error());
  EXPECT_EQ(tx->lane, 15);
  EXPECT_EQ(tx->sequence, ~uint64_t{0});
  EXPECT_EQ(tx->expiry, std::optional<uint64_t>(1700000000));
  EXPECT_EQ(tx->sponsor, std::optional<Key32>(v1_samples::filled<32>(0xcc)));
  EXPECT_EQ(tx->max_fee, uint64_t{1} << 63);
  EXPECT_EQ(tx->compute_limit, 1400000u);
  EXPECT_EQ(tx->reference, std::optional<Hash32>(v1_samples::filled<32>(0xdd)));
  const auto* t = tx->actions.at(0).get<V1Action::Transfer>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->to, v1_samples::filled<32>(0xee));
  EXPECT_EQ(t->amount, 123456789u);
  EXPECT_EQ(encode_v1_body(*tx), body);
  EXPECT_EQ(to_hex(v1_tx_hash(*tx)), "b9427e26fc00c8b04e75cc8e38ad809e1bf300fe052e860e19120d06ee62b64a");
}

struct ErrorCase {
  const char* name;
  Bytes input;
  E expected;
};

TEST(V1Transaction, DecodeErrorsComeInTheirOrder) {
  const Bytes m = minimal();
  const Bytes m76 = prefix(m, 76);  // up to and including the expiry flag
  const ErrorCase cases[] = {
      // Size first, whatever the input holds.
      {"81,921 bytes of a valid start", concat(m, Bytes(81921 - m.size(), 0)), E::OverLimit},
      {"81,921 zero bytes", Bytes(81921, 0), E::OverLimit},
      {"81,920 bytes pass the size rule", concat(m, Bytes(81920 - m.size(), 0)), E::TrailingBytes},
      {"empty", {}, E::Truncated},
      {"version 0", patched(m, 0, {0}), E::BadVersion},
      {"version 2", patched(m, 0, {2}), E::BadVersion},
      {"version byte alone", {0x01}, E::Truncated},
      {"version 2 alone", {0x02}, E::BadVersion},
      {"network cut short", prefix(m, 20), E::Truncated},
      // The lane is judged before the sequence's length.
      {"lane 16", patched(m, 65, {16, 0}), E::OverLimit},
      {"lane 16 at the end of the input", patched(prefix(m, 67), 65, {16, 0}), E::OverLimit},
      {"lane 256 (little-endian)", patched(m, 65, {0, 1}), E::OverLimit},
      {"lane 15 at the end of the input", patched(prefix(m, 67), 65, {15, 0}), E::Truncated},
      {"sequence cut short", prefix(m, 70), E::Truncated},
      // Option flags before their values.
      {"expiry flag 2", patched(m, 75, {2}), E::BadTag},
      {"expiry flag 2 as the last byte", patched(m76, 75, {2}), E::BadTag},
      {"expiry flag 1 with 7 bytes", concat(patched(m76, 75, {1}), Bytes(7, 0)), E::Truncated},
      {"sponsor flag 0xff", patched(m, 76, {0xff}), E::BadTag},
      {"sponsor flag 1 with 31 bytes", concat(patched(prefix(m, 77), 76, {1}), Bytes(31, 0)), E::Truncated},
      {"reserved present", concat(patched(prefix(m, 94), 93, {1}), Bytes(40, 0)), E::ReservedPresent},
      {"reserved present, exactly 32 bytes", concat(patched(prefix(m, 94), 93, {1}), Bytes(32, 0)), E::ReservedPresent},
      {"reserved flag 1 with 31 bytes", concat(patched(prefix(m, 94), 93, {1}), Bytes(31, 0)), E::Truncated},
      {"reserved flag 1 with the rest of the minimal input", patched(m, 93, {1}), E::Truncated},
      {"reserved flag 2", patched(m, 93, {2}), E::BadTag},
      {"compute limit cut short", prefix(m, 96), E::Truncated},
      {"reference flag 3", patched(m, 98, {3}), E::BadTag},
      // Action count.
      {"no action count", prefix(m, 99), E::Truncated},
      {"0 actions", header_then({0x00, 0x00}), E::NoActions},
      {"0 actions, input ends there", header_then({0x00}), E::NoActions},
      {"17 actions", header_then({17}), E::OverLimit},
      {"count 1 as 0x81 0x00", header_then({0x81, 0x00, 0x08, 0x00}), E::BadVarint},
      {"count 2^32", header_then({0x80, 0x80, 0x80, 0x80, 0x10}), E::BadVarint},
      {"count 2^32-1", header_then({0xff, 0xff, 0xff, 0xff, 0x0f}), E::OverLimit},
      {"count with five continued bytes", header_then({0x80, 0x80, 0x80, 0x80, 0x80}), E::BadVarint},
      {"count ends inside its varint", header_then({0x81}), E::Truncated},
      {"2 actions, the second cut short", header_then({0x02, 0x08, 0x00}), E::Truncated},
      {"2 actions, 1 given, nothing after", header_then({0x02, 0x08}), E::Truncated},
      {"action tag 10", header_then({0x01, 0x0a, 0x00}), E::BadTag},
      // Signatures.
      {"no signature count", prefix(m, 101), E::Truncated},
      {"3 signatures", patched(m, 101, {3}), E::OverLimit},
      {"1 signature, none given", patched(m, 101, {1}), E::Truncated},
      {"signature count non-minimal", concat(prefix(m, 101), {0x80, 0x00}), E::BadVarint},
      {"byte after a signature count of 0", concat(m, {0x00}), E::TrailingBytes},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = decode_v1_transaction(tc.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(tx_decode_error_name(r.error()), tx_decode_error_name(tc.expected));
  }
}

TEST(V1Transaction, LaneBoundAndSignatureCounts) {
  auto lane15 = decode_v1_transaction(patched(minimal(), 65, {15, 0}));
  ASSERT_TRUE(lane15.has_value());
  EXPECT_EQ(lane15->lane, 15);

  // Two authorizations decode; a byte after the last one does not.
  V1Transaction tx = v1_samples::one_transfer_transaction();
  tx.sponsor = v1_samples::filled<32>(0x55);
  tx.signatures.push_back(Authorization{Authorization::RegisteredEd25519{
      v1_samples::filled<32>(0x55), v1_samples::filled<32>(0x56), v1_samples::filled<64>(0x57)}});
  Bytes raw = v1_samples::encode_signed(tx);
  auto back = decode_v1_transaction(raw);
  ASSERT_TRUE(back.has_value()) << tx_decode_error_name(back.error());
  EXPECT_EQ(*back, tx);
  EXPECT_EQ(decode_v1_transaction(concat(raw, {0x00})).error(), E::TrailingBytes);
}

TEST(V1Transaction, LargestTransactionDecodes) {
  V1Transaction tx = v1_samples::largest_transaction();
  Bytes raw = v1_samples::encode_signed(tx);
  ASSERT_EQ(raw.size(), kMaxV1TransactionSize);
  auto back = decode_v1_transaction(raw);
  ASSERT_TRUE(back.has_value()) << tx_decode_error_name(back.error());
  EXPECT_EQ(*back, tx);
  Bytes body = encode_v1_body(*back);
  EXPECT_EQ(body, prefix(raw, body.size()));
  // One more byte anywhere in the form is over the limit before anything else is judged.
  EXPECT_EQ(decode_v1_transaction(concat(raw, {0x00})).error(), E::OverLimit);
}

TEST(V1Transaction, DecodedTransactionOwnsItsBytes) {
  V1Transaction tx = v1_samples::one_transfer_transaction();
  tx.actions.push_back(V1Action{V1Action::Call{v1_samples::filled<32>(9), {}, Bytes{1, 2, 3}}});
  Bytes raw = v1_samples::encode_signed(tx);
  auto back = decode_v1_transaction(raw);
  ASSERT_TRUE(back.has_value());
  std::fill(raw.begin(), raw.end(), 0xee);
  raw.clear();
  raw.shrink_to_fit();
  EXPECT_EQ(back->actions[1].get<V1Action::Call>()->data, (Bytes{1, 2, 3}));
  EXPECT_EQ(*back, tx);
}

TEST(V1Transaction, IdIsUnpaddedBase64UrlOfTheHash) {
  v1_samples::Generator gen(7);
  for (int i = 0; i < 50; ++i) {
    V1Transaction tx = gen.transaction();
    std::string id = v1_tx_id(tx);
    ASSERT_EQ(id.size(), 43u);
    for (char ch : id) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << id;
    }
    EXPECT_EQ(base64url_decode(id).value(), to_bytes(ByteView(v1_tx_hash(tx))));
  }
  // Python: base64.urlsafe_b64encode(bytes(range(32))).rstrip(b"=").
  Hash32 h;
  for (size_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(v1_tx_id_of_hash(h), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
}

TEST(V1Transaction, HashCoversTheBodyOnly) {
  V1Transaction tx = v1_samples::one_transfer_transaction();
  Hash32 signed_hash = v1_tx_hash(tx);
  V1Transaction unsigned_tx = tx;
  unsigned_tx.signatures.clear();
  EXPECT_EQ(v1_tx_hash(unsigned_tx), signed_hash);
  // The helper's signature verifies against the hash, as a signer would make it.
  const auto* auth = tx.signatures[0].get<Authorization::OwnEd25519>();
  ASSERT_NE(auth, nullptr);
  EXPECT_TRUE(ed25519_verify(auth->key, ByteView(signed_hash), auth->signature));
  tx.reference = v1_samples::filled<32>(1);
  EXPECT_NE(v1_tx_hash(tx), signed_hash);
}

}  // namespace
}  // namespace pb
