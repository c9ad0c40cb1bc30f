#pragma once
// Ids derived from transactions, accounts and keys, the storage challenge values and the
// bandwidth receipt check. Every id is BLAKE3 in derive-key mode over its inputs concatenated
// with no separators or length prefixes. Integers inside these inputs are big-endian, unlike the
// little-endian integers of transactions and instruction data.

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "formats/v1_actions.hpp"

namespace pb {

// "ZOLT passkey address v1" over the 33 key bytes: the account whose own key is that passkey.
Key32 passkey_address(const P256Key& key);

// "ZOLT token id v1" over the creating transaction's v1_tx_hash and the Call action's index
// (first action 0), u32 big-endian.
Hash32 token_id(const Hash32& tx_hash, uint32_t action_index);
// "ZOLT storage deal v1" over the transaction hash and the OpenDeal action's index (u32 BE).
Hash32 storage_deal_id(const Hash32& tx_hash, uint32_t action_index);
// "ZOLT deploy v1" over the transaction hash and the Deploy action's index (u32 BE): the address
// a v1 Deploy action gives its program. Not the program-call format's deployed program id.
Key32 deploy_address(const Hash32& tx_hash, uint32_t action_index);
// "ZOLT escrow v1" over the buyer (the opening transaction's account) and the order id.
Hash32 escrow_id(const Key32& buyer, const Hash32& order);
// "ZOLT bandwidth channel v1" over payer, reader and relay.
Hash32 bandwidth_channel_id(const Key32& payer, const Key32& reader, const Key32& relay);

struct StorageChallengeWords {
  uint64_t deal_word = 0;   // bytes 0..8 of the hash, big-endian: picks the deal
  uint64_t chunk_word = 0;  // bytes 8..16, big-endian: picks the chunk
  bool operator==(const StorageChallengeWords&) const = default;
};
// "ZOLT storage challenge v1" over seed, provider and the challenge number k as one byte.
StorageChallengeWords storage_challenge_words(const Hash32& seed, const Key32& provider, uint8_t k);

inline constexpr uint32_t kMaxLeaseObjectSize = 8192;
// The chunk a storage request's proof must answer: "ZOLT storage challenge v1" over seed, deal,
// round (u64 BE) and signer; bytes 0..8 big-endian, modulo the object's count of 256-byte chunks.
// Nothing when size is outside 1..8,192.
std::optional<uint64_t> lease_challenge_chunk(const Hash32& seed, const Hash32& deal, uint64_t round,
                                              const Key32& signer, uint32_t size);

// The 32-byte message a reader signs to grant a relay `amount` (cumulative) from a channel:
// "ZOLT bandwidth receipt v1" over the channel id and amount (u64 BE).
Hash32 bandwidth_receipt_message(const Hash32& channel, uint64_t amount);
// True exactly when `reader` is a valid Ed25519 key and `signature` its strict signature of the
// receipt message. A reader that is not a key gives false, never an error.
bool verify_bandwidth_receipt(const Key32& reader, const Hash32& channel, uint64_t amount, const Sig64& signature);

}  // namespace pb
