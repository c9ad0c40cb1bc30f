#include "agreement/message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "agreement/testing/test_keys.hpp"
#include "common/encoding.hpp"

namespace pb {
namespace {

using testing::filled;

Sig64 filled64() {
  Sig64 s;
  s.fill(0x5a);
  return s;
}

Bytes proposal_bytes(std::vector<Bytes> txs) {
  return encode_message(Proposal{Block{9, filled(1), 2, 3, std::move(txs)}, filled64()});
}

Bytes with_u32_at(Bytes b, size_t off, uint32_t v) {
  auto be = be32_bytes(v);
  std::copy(be.begin(), be.end(), b.begin() + static_cast<ptrdiff_t>(off));
  return b;
}

TEST(MessageEncoding, SizesOfEachKind) {
  EXPECT_EQ(proposal_bytes({}).size(), 119u);
  EXPECT_EQ(proposal_bytes({Bytes(10, 7)}).size(), 133u);
  EXPECT_EQ(encode_message(Vote{1, 2, filled(3), filled64()}).size(), 107u);
  EXPECT_EQ(encode_message(Timeout{1, 2, filled64()}).size(), 75u);
  EXPECT_EQ(encode_message(Final{1, 2, filled64()}).size(), 75u);
  const Message m = Proposal{Block{1, {}, 0, 1, {Bytes(3), Bytes(0), Bytes(300)}}, {}};
  EXPECT_EQ(encode_message(m).size(), encoded_message_size(m));
}

// Every way an input can be malformed, in the order the decoder looks: length, kind, the kind's
// header, the count (before any transaction is read), each transaction, the signature, the end.
TEST(MessageDecoding, MalformedInputs) {
  const Bytes vote = encode_message(Vote{1, 2, filled(3), filled64()});
  const Bytes timeout = encode_message(Timeout{1, 2, filled64()});
  const Bytes final_msg = encode_message(Final{1, 2, filled64()});
  const Bytes two_txs = proposal_bytes({Bytes(5, 1), Bytes(6, 2)});
  auto plus = [](Bytes b, uint8_t extra) {
    b.push_back(extra);
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  auto kind = [](Bytes b, uint8_t k) {
    b[0] = k;
    return b;
  };
  // A count of 65,537 with enough bytes after it for that many empty transactions and a signature:
  // refused by the count alone.
  Bytes over_count = with_u32_at(proposal_bytes({}), 51, 65537);
  over_count.insert(over_count.begin() + 55, 4 * 65537, 0);

  struct Case {
    const char* name;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"over 8 MiB", proposal_bytes({Bytes(kMaxMessageSize + 1 - 123, 0)})},
      {"kind 0", kind(timeout, 0)},
      {"kind 5", kind(timeout, 5)},
      {"kind 255", kind(vote, 255)},
      {"lone kind byte", {1}},
      {"proposal header of 54 bytes", cut(proposal_bytes({}), 65)},
      {"count 65537", over_count},
      {"count 3 with two transactions", with_u32_at(two_txs, 51, 3)},
      {"length past the end", with_u32_at(two_txs, 55, 200)},
      {"length field cut", Bytes(two_txs.begin(), two_txs.begin() + 57)},
      {"no signature", cut(two_txs, 64)},
      {"partial signature", cut(two_txs, 1)},
      {"proposal trailing byte", plus(two_txs, 0)},
      {"count 1 with two transactions", with_u32_at(two_txs, 51, 1)},
      {"vote of 106", cut(vote, 1)},
      {"vote of 108", plus(vote, 0)},
      {"timeout of 74", cut(timeout, 1)},
      {"timeout of 76", plus(timeout, 0)},
      {"final of 74", cut(final_msg, 1)},
      {"final of 76", plus(final_msg, 9)},
      {"vote read as timeout", kind(vote, 3)},
      {"timeout read as vote", kind(timeout, 2)},
  };
  for (const Case& c : cases) {
    auto r = decode_message(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), "malformed message") << c.name;
  }
}

TEST(MessageDecoding, LimitsThatPass) {
  // Exactly 8 MiB passes the length check (and here decodes).
  const Bytes max = proposal_bytes({Bytes(kMaxMessageSize - 123, 0)});
  ASSERT_EQ(max.size(), kMaxMessageSize);
  EXPECT_TRUE(decode_message(max).has_value());

  // A count of exactly 65,536, with the transactions there, decodes.
  const Bytes full = proposal_bytes(std::vector<Bytes>(65536));
  auto r = decode_message(full);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<Proposal>(*r).block.txs.size(), 65536u);
}

Message random_message(std::mt19937_64& rng) {
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  auto hash = [&] {
    Hash32 h;
    for (auto& b : h) b = byte();
    return h;
  };
  auto sig = [&] {
    Sig64 s;
    for (auto& b : s) b = byte();
    return s;
  };
  switch (rng() % 4) {
    case 0: {
      Block b{rng(), hash(), static_cast<uint16_t>(rng()), rng(), {}};
      const size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        Bytes tx(rng() % 40);
        for (auto& x : tx) x = byte();
        b.txs.push_back(std::move(tx));
      }
      return Proposal{std::move(b), sig()};
    }
    case 1: return Vote{static_cast<uint16_t>(rng()), rng(), hash(), sig()};
    case 2: return Timeout{static_cast<uint16_t>(rng()), rng(), sig()};
    default: return Final{static_cast<uint16_t>(rng()), rng(), sig()};
  }
}

// Encode-decode gives the message back; any mutation (byte flip, cut, extension) either fails or
// decodes to a message that encodes to exactly the mutated bytes.
TEST(MessageDecoding, RoundTripAndMutations) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    const Message m = random_message(rng);
    const Bytes enc = encode_message(m);
    auto back = decode_message(enc);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, m);

    Bytes mutated = enc;
    switch (rng() % 3) {
      case 0: mutated[rng() % mutated.size()] ^= static_cast<uint8_t>(1 + rng() % 255); break;
      case 1: mutated.resize(rng() % mutated.size()); break;
      default:
        for (size_t i = 1 + rng() % 8; i > 0; --i) mutated.push_back(static_cast<uint8_t>(rng()));
    }
    if (auto d = decode_message(mutated)) {
      ASSERT_EQ(encode_message(*d), mutated) << to_hex(mutated);
    }
  }
}

TEST(MessageDigest, TimeoutAndFinalDifferOnlyInKind) {
  const Hash32 chain = filled(0x33);
  EXPECT_NE(message_digest(chain, DigestKind::Timeout, 4, kZeroHash),
            message_digest(chain, DigestKind::Final, 4, kZeroHash));
  // The same content under another chain or iteration is another digest.
  EXPECT_NE(message_digest(chain, DigestKind::Vote, 4, kZeroHash),
            message_digest(filled(0x34), DigestKind::Vote, 4, kZeroHash));
  EXPECT_NE(message_digest(chain, DigestKind::Vote, 4, kZeroHash),
            message_digest(chain, DigestKind::Vote, 5, kZeroHash));
}

TEST(VoterSignature, TableBoundsKeysAndStrictness) {
  testing::Voters v(4);
  const Hash32 chain = filled(0x44);
  const Vote vote = sign_vote(v.signing[2], chain, 2, 11, filled(9));
  const Hash32 d = message_signing_digest(chain, vote);
  EXPECT_TRUE(verify_voter_signature(v.keys, 2, d, vote.signature));
  EXPECT_FALSE(verify_voter_signature(v.keys, 1, d, vote.signature));  // another voter's key
  EXPECT_FALSE(verify_voter_signature(v.keys, 4, d, vote.signature));  // id equal to the table size
  EXPECT_FALSE(verify_voter_signature({}, 0, d, vote.signature));
  EXPECT_FALSE(
      verify_voter_signature(v.keys, 2, message_digest(chain, DigestKind::Vote, 12, filled(9)), vote.signature));

  // S + L (the group order) satisfies the plain equation but is not reduced: refused.
  Sig64 unreduced = vote.signature;
  static const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned s = unreduced[32 + i] + kOrder[i] + carry;
    unreduced[32 + i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_voter_signature(v.keys, 2, d, unreduced));

  // The identity-key forgery: key = identity, R = identity, S = 0 holds for every message under a
  // lax check.
  KeyTable forged = v.keys;
  forged[3] = Key32{1};
  Sig64 trivial{};
  trivial[0] = 1;
  EXPECT_FALSE(verify_voter_signature(forged, 3, d, trivial));
}

}  // namespace
}  // namespace pb
