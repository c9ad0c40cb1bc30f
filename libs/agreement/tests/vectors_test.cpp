// Byte-exact vectors. Every expected value below was produced by vectors/make_vectors.py, which
// lays the bytes out with Python's standard library and takes every hash from
// `b3sum --derive-key CONTEXT` and every signature from `openssl pkeyutl -sign`; its output is
// vectors/vectors.txt. None of them comes from this code.
#include <gtest/gtest.h>

#include <functional>

#include "agreement/block.hpp"
#include "agreement/checkpoint.hpp"
#include "agreement/message.hpp"
#include "agreement/testing/test_keys.hpp"
#include "common/encoding.hpp"

namespace pb {
namespace {

using testing::filled;

// RFC 8032 section 7.1, test 1.
const Seed32 kSeed = *hex32_lower("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const Hash32 kChain = filled(0x22);

Block block_a() {
  return Block{7, filled(0x11), 3, 1700000000000ull, {to_bytes("hello"), Bytes{}, to_bytes("world!")}};
}

TEST(Vectors, BlockHash) {
  Block a = block_a();
  EXPECT_EQ(to_hex(entry_chain_root(a.txs)), "ea5a3e8ba9a7d892a110387f2741bc5e946b336955eb6d7af8c621f45c6f5458");
  EXPECT_EQ(to_hex(block_hash(a)), "d602d374db4fc97fdced7b50ed7e0798acbd36c60c6d4369b3e6b9fc8a7ab1a0");
  std::swap(a.txs[0], a.txs[1]);
  EXPECT_EQ(to_hex(block_hash(a)), "c744403fe06bd406842b876f8aa2567e666adade808a055575b11e80eb45edd4");

  // No transactions: the entry root stays zero. One empty transaction: a different root and hash.
  Block b{1, kZeroHash, 1, 1, {}};
  EXPECT_EQ(entry_chain_root(b.txs), kZeroHash);
  EXPECT_EQ(to_hex(block_hash(b)), "f93a43d316570c6449e3ac348d121e029cddae3a2978f3e2ef3fcda44648fa8b");
  b.txs.push_back(Bytes{});
  EXPECT_EQ(to_hex(entry_chain_root(b.txs)), "f5d74b4631f64cf848f740a88f515d25f0b9a7efcc18be6f0baf3274795d4ece");
  EXPECT_EQ(to_hex(block_hash(b)), "33858d371b92b7f5fffa0d8483c808f9bb820ca1822863784e4e3d802bbeb69f");

  // Every header field is bound.
  const Hash32 base = block_hash(block_a());
  const std::vector<std::function<void(Block&)>> edits = {
      [](Block& x) { x.iteration++; }, [](Block& x) { x.parent[31] ^= 1; },    [](Block& x) { x.proposer++; },
      [](Block& x) { x.time++; },      [](Block& x) { x.txs[2].back() ^= 1; }, [](Block& x) { x.txs.pop_back(); }};
  for (size_t i = 0; i < edits.size(); ++i) {
    Block x = block_a();
    edits[i](x);
    EXPECT_NE(block_hash(x), base) << i;
  }
}

TEST(Vectors, MessageDigests) {
  const Hash32 a = block_hash(block_a());
  EXPECT_EQ(to_hex(message_digest(kChain, DigestKind::Proposal, 7, a)),
            "d9433e15230c61dbc3e35b0d3263c969d4f5eeb5f4e5bc5814e92926065d4998");
  EXPECT_EQ(to_hex(message_digest(kChain, DigestKind::Vote, 7, a)),
            "386995d161329cea1931b86e0e809e11ce6d1247e965ac3e813618543f6d4fa2");
  EXPECT_EQ(to_hex(message_digest(kChain, DigestKind::Timeout, 5, kZeroHash)),
            "c20f9e4a1b9b7652e2f1d2272a76f7063f0fbebf9a390a1f601081079996e9a1");
  EXPECT_EQ(to_hex(message_digest(kChain, DigestKind::Final, 5, kZeroHash)),
            "909fcf0d9c35914eaf2368838e5cbdbe17e3639754015deea2745c4a508688ff");
  // The digest of a message is the digest of its kind, iteration and data; the voter is not in it.
  EXPECT_EQ(message_signing_digest(kChain, Timeout{1, 5, {}}), message_signing_digest(kChain, Timeout{2, 5, {}}));
  EXPECT_EQ(message_signing_digest(kChain, Final{1, 5, {}}), message_digest(kChain, DigestKind::Final, 5, kZeroHash));
}

TEST(Vectors, SignedEncodings) {
  const SigningKey key = SigningKey::from_seed(kSeed);
  const Hash32 a = block_hash(block_a());

  const Message proposal = sign_proposal(key, kChain, block_a());
  EXPECT_EQ(to_hex(encode_message(proposal)),
            "010000000000000007111111111111111111111111111111111111111111111111111111111111111100030000018b"
            "cfe56800000000030000000568656c6c6f0000000000000006776f726c642126e5d0369523d8408f42a119be9bc91d"
            "3d2eef89e77bd8f29e082ebe991ba4a41a5145bbf544073ef732cab6625d26668b9198602539111730dcb290785865"
            "09");
  const Message vote = sign_vote(key, kChain, 2, 7, a);
  EXPECT_EQ(to_hex(encode_message(vote)),
            "0200020000000000000007d602d374db4fc97fdced7b50ed7e0798acbd36c60c6d4369b3e6b9fc8a7ab1a0f140c238"
            "27b52eb91ce7247f23b835487868407c9c74ec492175c8ebe83899ee2a79e9d0d77f087521682e9eaf823ff637fe00"
            "be202f95febb045a8a0820000a");
  const Message final_msg = sign_final(key, kChain, 258, 5);
  EXPECT_EQ(to_hex(encode_message(final_msg)),
            "0401020000000000000005f45ad6180d63a8cc3d5be4c4121cd386d55a55ccb8a72f39de9e326422ca292510d455dc"
            "b4d55518a9496c3b2b524122dbab79bcf78f07d67194878d4119e108");

  // The vectors verify under the signer's key at the signer's slot, and decode to what was encoded.
  KeyTable keys(259, key.public_key());
  for (const Message& m : {proposal, vote, final_msg}) {
    EXPECT_TRUE(verify_voter_signature(keys, message_signer(m), message_signing_digest(kChain, m),
                                       std::visit([](const auto& x) { return x.signature; }, m)));
    auto back = decode_message(encode_message(m));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
  }
}

TEST(Vectors, CheckpointRecord) {
  const SigningKey key = SigningKey::from_seed(kSeed);
  const CheckpointRootList roots{filled(0xa1), filled(0xa2), filled(0xa3), filled(0xa4)};
  EXPECT_EQ(to_hex(checkpoint_digest(kChain, 42, roots)),
            "e11b29578efea98ef5f10acf4f1eaf19ec0450eb9c8a3c40646ad539429deb49");
  const CheckpointBytes record = encode_checkpoint(42, roots, 9, sign_checkpoint(key, kChain, 42, roots));
  EXPECT_EQ(to_hex(record),
            "0009000000000000002aa1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a2a2a2a2a2"
            "a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3"
            "a3a3a3a3a3a3a3a3a3a3a3a3a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a4a44493bb"
            "6b8dbd04a3296531c6e2850fbbb4eae9c15cdeaae96d36eb594e0ee4ab3bdc6d45548f42be5132676203512225fa19"
            "e49f4fd8164ba9f68cfca5c9b405");
}

}  // namespace
}  // namespace pb
