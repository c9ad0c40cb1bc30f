/*
 * Derives addresses, ids, challenges and receipt messages by hashing fixed-width fields under a
 * context string for each purpose. Since the widths are fixed, the fields can be joined without
 * separators and still be read in only one way. The contexts keep equal inputs apart between
 * purposes, and changing a context or a field order changes the results.
 */
#include "formats/derived_ids.hpp"

#include "common/ed25519.hpp"
#include "common/hash.hpp"

namespace pb {

namespace {

// Hashes 36 bytes, the transaction hash and a big-endian index, so several actions in one
// transaction get different ids.
Hash32 hash_with_index(const DeriveKey& k, const Hash32& tx_hash, uint32_t action_index) {
  return k({ByteView(tx_hash), ByteView(be32_bytes(action_index))});
}

// Reads eight bytes with the highest first; the offset may be at most 24 in a 32-byte hash.
uint64_t be64_at(const Hash32& h, size_t offset) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | h[offset + i];
  return v;
}

// Shared by both challenge functions below. Their inputs differ in length, 65 and 104 bytes, so
// they cannot coincide.
const DeriveKey& storage_challenge_context() {
  static const DeriveKey k("ZOLT storage challenge v1");
  return k;
}

}  // namespace

Key32 passkey_address(const P256Key& key) {
  static const DeriveKey k("ZOLT passkey address v1");
  return k(ByteView(key));
}

Hash32 token_id(const Hash32& tx_hash, uint32_t action_index) {
  static const DeriveKey k("ZOLT token id v1");
  return hash_with_index(k, tx_hash, action_index);
}

Hash32 storage_deal_id(const Hash32& tx_hash, uint32_t action_index) {
  static const DeriveKey k("ZOLT storage deal v1");
  return hash_with_index(k, tx_hash, action_index);
}

Key32 deploy_address(const Hash32& tx_hash, uint32_t action_index) {
  static const DeriveKey k("ZOLT deploy v1");
  return hash_with_index(k, tx_hash, action_index);
}

// Takes no transaction hash, so the id can be computed in advance, and a buyer who repeats an
// order value gets the same id again.
Hash32 escrow_id(const Key32& buyer, const Hash32& order) {
  static const DeriveKey k("ZOLT escrow v1");
  return k({ByteView(buyer), ByteView(order)});
}

// The order of the three keys counts: exchanging payer and reader names another channel.
Hash32 bandwidth_channel_id(const Key32& payer, const Key32& reader, const Key32& relay) {
  static const DeriveKey k("ZOLT bandwidth channel v1");
  return k({ByteView(payer), ByteView(reader), ByteView(relay)});
}

StorageChallengeWords storage_challenge_words(const Hash32& seed, const Key32& provider, uint8_t k) {
  const uint8_t kb[1] = {k};
  Hash32 h = storage_challenge_context()({ByteView(seed), ByteView(provider), ByteView(kb)});
  // The words come from bytes 0 to 7 and 8 to 15 of the hash; the second half is not used.
  return StorageChallengeWords{be64_at(h, 0), be64_at(h, 8)};
}

std::optional<uint64_t> lease_challenge_chunk(const Hash32& seed, const Hash32& deal, uint64_t round,
                                              const Key32& signer, uint32_t size) {
  if (size < 1 || size > kMaxLeaseObjectSize) return std::nullopt;
  Hash32 h =
      storage_challenge_context()({ByteView(seed), ByteView(deal), ByteView(be64_bytes(round)), ByteView(signer)});
  // Rounds up to whole chunks: size 600 gives 855 / 256 = 3, so the result is 0, 1 or 2. The size
  // test above keeps the divisor at 1 or more.
  uint64_t chunks = (uint64_t{size} + 255) / 256;
  return be64_at(h, 0) % chunks;
}

// Binds the amount to one channel, so a signature over it does not fit another channel or amount.
Hash32 bandwidth_receipt_message(const Hash32& channel, uint64_t amount) {
  static const DeriveKey k("ZOLT bandwidth receipt v1");
  return k({ByteView(channel), ByteView(be64_bytes(amount))});
}

bool verify_bandwidth_receipt(const Key32& reader, const Hash32& channel, uint64_t amount, const Sig64& signature) {
  // Strict verification already answers false for bytes that are no key or a small-order one.
  Hash32 message = bandwidth_receipt_message(channel, amount);
  return ed25519_verify(reader, ByteView(message), signature);
}

}  // namespace pb
