#pragma once
// The v1 transaction: a signed body (a fixed header, then 1 to 16 actions) followed by 0 to 2
// authorizations outside the body. Told apart from the other transaction kinds by its first byte,
// 0x01. The decoder accepts exactly one canonical form, so encode_v1_body of a decoded transaction
// gives back the received bytes up to the signature count; the hash and the text id are computed
// over that re-encoding.
//
// The decoder judges the form only: the network, expiry, fee payer, compute limit and the pairing
// of authorizations with signers belong to the transaction check.

#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "formats/cursor.hpp"
#include "formats/v1_actions.hpp"

namespace pb {

inline constexpr uint8_t kV1Version = 1;
inline constexpr size_t kMaxV1TransactionSize = 81920;
inline constexpr uint16_t kMaxV1Lane = 15;
inline constexpr uint32_t kMaxV1Actions = 16;
inline constexpr uint32_t kMaxV1Authorizations = 2;

// A decoded v1 transaction. It owns every byte string, list and key; nothing points into the
// input buffer.
struct V1Transaction {
  Hash32 network{};                // network id of the chain it is meant for
  Key32 account{};                 // the acting account; the first signer
  uint16_t lane = 0;               // 0 to 15
  uint64_t sequence = 0;           // number within the lane
  std::optional<uint64_t> expiry;  // last ledger second at which it may run
  std::optional<Key32> sponsor;    // pays the fee and signs second
  uint64_t max_fee = 0;            // base units
  uint64_t compute_price = 0;      // base units per compute unit
  std::optional<Hash32> reserved;  // always absent in a decoded transaction
  uint32_t compute_limit = 0;
  std::optional<Hash32> reference;        // covered by the hash; no meaning to the formats
  std::vector<V1Action> actions;          // 1 to 16, executed in order
  std::vector<Authorization> signatures;  // 0 to 2, one per signer

  bool operator==(const V1Transaction&) const = default;
};

// The whole submitted transaction, authorizations included. The first rule broken decides the
// error: size, version, lane (before the sequence is read), the header options, the action count
// and actions, the signature count and authorizations, then trailing bytes. Never stops the
// process on any input, and allocates nothing before its length or count has passed its bound.
V1Decoded<V1Transaction> decode_v1_transaction(ByteView raw);

// The canonical encoding of the body (everything before the signature count).
Bytes encode_v1_body(const V1Transaction& tx);
// Appends the same bytes to a writer.
void write_v1_body(Writer& w, const V1Transaction& tx);

// BLAKE3 derive-key "ZOLT transaction v1" over encode_v1_body: the message every Ed25519
// authorization signs and the transaction's identity inside the ledger. Rebuilds the body on
// every call; callers that need it twice keep it.
Hash32 v1_tx_hash(const V1Transaction& tx);

// The 32 bytes of a transaction hash as 43 characters of unpadded base64url: the challenge a
// passkey signs.
std::string v1_tx_id_of_hash(const Hash32& tx_hash);
std::string v1_tx_id(const V1Transaction& tx);

}  // namespace pb
