/*
 * Holds the storage record's encoding and its signed check to exact bytes and exact outcome codes.
 * One test compares the encoder with hex written by hand; the others start from a fixture that
 * encodes a record, signs a message made from those bytes and joins both into the signed form. The
 * outcome table then alters that input, the expectation or the clock. Some rows break two things
 * at once, which fixes the order of the checks as well as their results.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "formats/storage_record.hpp"

namespace pb {
namespace {

Bytes unhex(std::string_view s) { return *from_hex(s); }
Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}
std::string rep(std::string_view hex_byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += hex_byte;
  return s;
}

// Written by hand from the record layout and RFC 8949's shortest integer forms.
TEST(StorageRecord, CanonicalBytesByHand) {
  // A different fill byte in each 32-byte field makes swapped fields show up in the hex. The
  // integers 5, 20 and 1 are below 24, so CBOR writes each in a single byte: 05, 14 and 01.
  StorageRecord rec{filled(0x11), filled(0x22), filled(0x33), 5, 20, 1, std::nullopt, filled(0x44)};
  // 8a opens an array of ten items, 5820 a byte string of 32 bytes, and f6 is null for the absent
  // field. The encoder adds no outer array and no signature; those belong to the signed form.
  const std::string small =
      "8a0201"
      "5820" +
      rep("11", 32) + "5820" + rep("22", 32) + "5820" + rep("33", 32) +
      "05"
      "14"
      "01"
      "f6"
      "5820" +
      rep("44", 32);
  EXPECT_EQ(to_hex(*encode_storage_record(rec)), small);

  rec.epoch = 0x7fffffff;
  rec.expiry = 0x100000000;
  rec.flag = 0;
  rec.extra = filled(0x55);
  const std::string large =
      "8a0201"
      "5820" +
      rep("11", 32) + "5820" + rep("22", 32) + "5820" + rep("33", 32) +
      "1a7fffffff"
      "1b0000000100000000"
      "00"
      "5820" +
      rep("55", 32) + "5820" + rep("44", 32);
  EXPECT_EQ(to_hex(*encode_storage_record(rec)), large);

  // One more than the epoch that just encoded. The encoder itself refuses it, so code that
  // dereferences the encoder's result unchecked must keep the epoch below 2^31.
  rec.epoch = 0x80000000;
  EXPECT_EQ(encode_storage_record(rec).error(), RecordCode::WrongEpoch);
}

// A valid 210-byte record (epoch 5, expiry 20) checked at time 10 in the window [5, 30].
// Byte offsets: 0 outer header, 1 inner header, 2 and 3 the leading integers, 6 network,
// 40 signer, 74 pointer, 106 epoch, 107 expiry, 108 flag, 109 extra, 112 previous, 144 the
// signature's header, 146 the signature.
struct RecordFixture {
  // Members are initialised in declaration order, so the key must stay above the record and the
  // expectation, which both take their signer from it.
  SigningKey key = SigningKey::from_seed(filled(7));
  SigningKey other = SigningKey::from_seed(filled(8));
  StorageRecord rec{filled(0x11), key.public_key(), filled(0x33), 5, 20, 1, std::nullopt, filled(0x44)};
  RecordExpectation expect{filled(0x11), key.public_key(), filled(0x44), 5, 30, 5};
  uint64_t now = 10;

  Bytes sign(const StorageRecord& r, const SigningKey& k) const {
    const Bytes body = *encode_storage_record(r);
    return assemble_signed_storage_record(body, k.sign(storage_record_signing_message(body)));
  }
  Bytes sign(const StorageRecord& r) const { return sign(r, key); }
  Bytes valid() const { return sign(rec); }
};

// Replaces `count` bytes at `at` with `with`.
Bytes splice(Bytes b, size_t at, size_t count, const Bytes& with) {
  // Iterators are taken afresh for the insert because erasing invalidates the old ones. A
  // replacement of another length moves later offsets: 1802 over the one byte at 2 turns 210 bytes
  // into 211.
  b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + count));
  b.insert(b.begin() + static_cast<long>(at), with.begin(), with.end());
  return b;
}

TEST(StorageRecord, ValidRecordsOfBothExtremeLengths) {
  RecordFixture f;
  const Bytes small = f.valid();
  // One outer header byte, 143 of body, 2 of signature header and 64 of signature.
  ASSERT_EQ(small.size(), 210u);
  auto got = check_signed_storage_record(small, f.expect, f.now);
  ASSERT_TRUE(got) << int(got.error());
  EXPECT_EQ(*got, f.rec);

  StorageRecord big = f.rec;
  // The three fields that vary in length are raised together: the epoch grows by 4 bytes, the
  // expiry by 8 and the optional field by 33, which takes 210 to 255.
  big.epoch = 0x7fffffff;
  big.expiry = 0x100000001;
  big.extra = filled(0x55);
  RecordExpectation e = f.expect;
  e.epoch = big.epoch;
  e.latest_expiry = big.expiry;
  const Bytes large = f.sign(big);
  ASSERT_EQ(large.size(), 255u);
  // One below the expiry, the last time at which the record still passes. Its expiry also equals
  // the latest allowed, which is accepted.
  got = check_signed_storage_record(large, e, 0x100000000);
  ASSERT_TRUE(got) << int(got.error());
  EXPECT_EQ(*got, big);
}

// Every outcome code, in the order the check takes its steps.
TEST(StorageRecord, ResultCodeTable) {
  RecordFixture f;
  const Bytes valid = f.valid();
  using Mutate = std::function<void(Bytes&, RecordExpectation&, uint64_t&)>;
  // A record with other fields, signed by the fixture's key and expected to have its signer.
  auto with_record = [&f](std::function<void(StorageRecord&)> change) {
    return [&f, change](Bytes& in, RecordExpectation& e, uint64_t&) {
      StorageRecord r = f.rec;
      change(r);
      in = f.sign(r);
      // Without this a changed signer would be reported as WrongSigner and the key check would not
      // be reached.
      e.signer = r.signer;
    };
  };
  // A non-canonical writing of the same values, signed over the canonical form.
  auto resigned_as = [&f](size_t at, size_t count, std::string hex) {
    // A checker that read the altered bytes leniently and verified a re-encoding of them would
    // find the signature good, so rows that keep the values must be refused for their form.
    return [&f, at, count, hex](Bytes& in, RecordExpectation&, uint64_t&) {
      in = splice(f.valid(), at, count, unhex(hex));
    };
  };
  struct Case {
    const char* what;
    Mutate mutate;
    RecordCode code;
  } cases[] = {
      {"valid", [](Bytes&, RecordExpectation&, uint64_t&) {}, RecordCode::Valid},
      // Size, framing and trailing bytes.
      {"321 zero bytes", [](Bytes& in, RecordExpectation&, uint64_t&) { in.assign(321, 0); }, RecordCode::Malformed},
      {"valid record padded to 321 bytes", [](Bytes& in, RecordExpectation&, uint64_t&) { in.resize(321, 0); },
       RecordCode::Malformed},
      {"one byte after the signature", [](Bytes& in, RecordExpectation&, uint64_t&) { in.push_back(0); },
       RecordCode::Malformed},
      {"signature cut short", [](Bytes& in, RecordExpectation&, uint64_t&) { in.pop_back(); }, RecordCode::Malformed},
      {"empty input", [](Bytes& in, RecordExpectation&, uint64_t&) { in.clear(); }, RecordCode::Malformed},
      {"outer array of 3", resigned_as(0, 1, "83"), RecordCode::Malformed},
      {"outer array indefinite", resigned_as(0, 1, "9f"), RecordCode::Malformed},
      {"outer array 98 02", resigned_as(0, 1, "9802"), RecordCode::Malformed},
      {"outer map", resigned_as(0, 1, "a2"), RecordCode::Malformed},
      {"inner array of 9", resigned_as(1, 1, "89"), RecordCode::Malformed},
      {"inner array indefinite", resigned_as(1, 1, "9f"), RecordCode::Malformed},
      // The leading integers.
      {"item 1 is 3", resigned_as(2, 1, "03"), RecordCode::BadVersion},
      {"item 2 is 0", resigned_as(3, 1, "00"), RecordCode::BadVersion},
      {"item 1 is 256", resigned_as(2, 1, "190100"), RecordCode::Malformed},
      {"item 1 negative", resigned_as(2, 1, "21"), RecordCode::Malformed},
      {"item 1 written 18 02", resigned_as(2, 1, "1802"), RecordCode::Malformed},
      // Fields of the wrong type or range.
      {"network of 31 bytes", resigned_as(4, 34, "581f" + rep("11", 31)), RecordCode::Malformed},
      {"flag 2", resigned_as(108, 1, "02"), RecordCode::Malformed},
      {"flag written 18 01", resigned_as(108, 1, "1801"), RecordCode::Malformed},
      {"extra of 31 bytes", resigned_as(109, 1, "581f" + rep("55", 31)), RecordCode::Malformed},
      {"extra as text", resigned_as(109, 1, "7820" + rep("55", 32)), RecordCode::Malformed},
      {"extra as false", resigned_as(109, 1, "f4"), RecordCode::Malformed},
      {"epoch written 18 05", resigned_as(106, 1, "1805"), RecordCode::Malformed},
      {"expiry in eight bytes", resigned_as(107, 1, "1b0000000000000014"), RecordCode::Malformed},
      {"epoch above 32 bits", resigned_as(106, 1, "1b0000000100000000"), RecordCode::Malformed},
      {"signature of 63 bytes",
       [](Bytes& in, RecordExpectation&, uint64_t&) {
         in = splice(in, 144, 2, unhex("583f"));
         // The new header is as long as the old one but promises 63 bytes. Dropping one byte keeps
         // the framing whole, so the row does not turn into a trailing-byte case.
         in.pop_back();
       },
       RecordCode::Malformed},
      {"signature as text", resigned_as(144, 2, "7840"), RecordCode::Malformed},
      // Comparisons, in their order: network, signer, epoch, previous, window.
      {"other network", [](Bytes&, RecordExpectation& e, uint64_t&) { e.network[0] ^= 1; }, RecordCode::WrongNetwork},
      {"other signer", [](Bytes&, RecordExpectation& e, uint64_t&) { e.signer[0] ^= 1; }, RecordCode::WrongSigner},
      {"other epoch", [](Bytes&, RecordExpectation& e, uint64_t&) { e.epoch = 6; }, RecordCode::WrongEpoch},
      {"other previous", [](Bytes&, RecordExpectation& e, uint64_t&) { e.previous[31] ^= 1; },
       RecordCode::WrongPrevious},
      {"other previous and outside the window",
       [](Bytes&, RecordExpectation& e, uint64_t& now) {
         e.previous[31] ^= 1;
         now = 20;
       },
       RecordCode::WrongPrevious},
      {"item 1 written 18 02, other network",
       [&f](Bytes& in, RecordExpectation& e, uint64_t&) {
         in = splice(f.valid(), 2, 1, unhex("1802"));
         // With the right network these same bytes give Malformed, as an earlier row expects.
         // WrongNetwork here means the network is compared before the longer integer form is
         // refused.
         e.network[0] ^= 1;
       },
       RecordCode::WrongNetwork},
      {"unsigned record with another signer",
       [](Bytes& in, RecordExpectation& e, uint64_t&) {
         std::fill(in.end() - 64, in.end(), 0);
         e.signer[5] ^= 1;
       },
       RecordCode::WrongSigner},
      {"now equal to expiry", [](Bytes&, RecordExpectation&, uint64_t& now) { now = 20; }, RecordCode::OutsideWindow},
      {"now before not-before", [](Bytes&, RecordExpectation&, uint64_t& now) { now = 4; }, RecordCode::OutsideWindow},
      {"expiry after the latest", [](Bytes&, RecordExpectation& e, uint64_t&) { e.latest_expiry = 19; },
       RecordCode::OutsideWindow},
      {"window edges",
       [](Bytes&, RecordExpectation& e, uint64_t& now) {
         // Both edges are inclusive: time 5 equals not-before and expiry 20 equals the latest
         // allowed, while the rows above refuse 4 and 19.
         now = e.not_before;
         e.latest_expiry = 20;
       },
       RecordCode::Valid},
      {"epoch 2^31 expected and given",
       [](Bytes& in, RecordExpectation& e, uint64_t&) {
         in = splice(in, 106, 1, unhex("1a80000000"));
         // Record and expectation agree on 2^31, so a plain comparison would pass; the range limit
         // has to apply on reading too. The bytes are spliced in because the encoder does not
         // produce this epoch.
         e.epoch = 0x80000000;
       },
       RecordCode::WrongEpoch},
      // Key and signature.
      {"signer of 32 zero bytes", with_record([](StorageRecord& r) { r.signer = Key32{}; }), RecordCode::BadKey},
      {"signer not a curve point", with_record([](StorageRecord& r) { r.signer = Key32{2}; }), RecordCode::BadKey},
      {"signer of order 2", with_record([](StorageRecord& r) {
         // Read as little-endian this is 2^255 - 20, or -1 modulo the field prime: a genuine curve
         // point, but of small order. A check that merely decoded the point would let it through.
         r.signer.fill(0xff);
         r.signer[0] = 0xec;
         r.signer[31] = 0x7f;
       }),
       RecordCode::BadKey},
      {"signature by another key", [&f](Bytes& in, RecordExpectation&, uint64_t&) { in = f.sign(f.rec, f.other); },
       RecordCode::BadSignature},
      {"signature without the zero byte after the domain",
       [&f](Bytes& in, RecordExpectation&, uint64_t&) {
         // The signature is real and by the right key, but its message is one byte shorter than
         // the one the check builds, so the separator must be part of what is verified.
         const Bytes body = *encode_storage_record(f.rec);
         Bytes msg = to_bytes("ZOLT/RIG-04/record");
         msg.insert(msg.end(), body.begin(), body.end());
         in = assemble_signed_storage_record(body, f.key.sign(msg));
       },
       RecordCode::BadSignature},
      {"flipped pointer byte", [](Bytes& in, RecordExpectation&, uint64_t&) { in[80] ^= 1; }, RecordCode::BadSignature},
      {"flipped signature bit", [](Bytes& in, RecordExpectation&, uint64_t&) { in[200] ^= 4; },
       RecordCode::BadSignature},
  };
  for (const auto& c : cases) {
    Bytes in = valid;
    RecordExpectation e = f.expect;
    uint64_t now = f.now;
    c.mutate(in, e, now);
    auto got = check_signed_storage_record(in, e, now);
    // A success carries no error code, so it is mapped to Valid before error() is called.
    const RecordCode code = got ? RecordCode::Valid : got.error();
    EXPECT_EQ(int(code), int(c.code)) << c.what;
  }
}

TEST(StorageRecord, SignatureIsOverTheDomainZeroByteAndRecord) {
  RecordFixture f;
  const Bytes body = *encode_storage_record(f.rec);
  const Bytes msg = storage_record_signing_message(body);
  // The domain is 18 characters and a zero byte. This assertion also guards first(19) below, which
  // needs that many bytes.
  ASSERT_EQ(msg.size(), 19 + body.size());
  EXPECT_EQ(as_chars(ByteView(msg).first(19)), std::string_view("ZOLT/RIG-04/record\0", 19));
  EXPECT_TRUE(ed25519_verify(f.key.public_key(), msg, f.key.sign(msg)));
}

}  // namespace
}  // namespace pb
