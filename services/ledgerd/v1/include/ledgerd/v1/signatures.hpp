#pragma once
// Whether the authorizations of a v1 transaction are complete and genuine: exactly one per signer
// (the account, then the sponsor when there is one), each standing for its signer, each a strict
// Ed25519 signature of the transaction hash or a passkey (WebAuthn) assertion whose challenge is
// the transaction's text id. Knows nothing of the ledger: registration and removal of keys are the
// transaction check's business.
//
// Called concurrently from the JSON-RPC threads, the main thread and the proposal-screening pool.
// Transactions that pass are remembered by the BLAKE3 hash of their raw bytes in one process-wide
// set, so the same bytes met again (admission, mempool re-checks, screening, delivery) cost a hash
// and a lookup. Locks are held only for the lookup and the insertion, never while verifying.

#include <cstddef>
#include <mutex>
#include <string_view>

#include "common/bytes.hpp"
#include "formats/v1_transaction.hpp"
#include "voter/digest_set.hpp"

namespace pb {

// Keys the process-wide set of verified transactions may hold.
inline constexpr size_t VERIFIED_TX_CACHE_LIMIT = 1'048'576;

// A set of 32-byte keys of transactions that passed. At the limit, the insertion that finds the
// set full empties it first (keeping its allocation), so it never holds more than `limit` keys.
class VerifiedTxCache {
 public:
  explicit VerifiedTxCache(size_t limit = VERIFIED_TX_CACHE_LIMIT) : limit_(limit) {}
  bool contains(const Hash32& key) const;
  void insert(const Hash32& key);
  size_t size() const;
  void clear();

 private:
  size_t limit_;
  mutable std::mutex mu_;
  // Open addressing: a lookup reads a slot or two of one array instead of chasing a node of a
  // set of up to a million through the heap, and every transaction is looked up several times.
  FlatDigestMap<bool> keys_;
};

// The cache that verify_v1_signatures uses; it lives as long as the process and is never stored.
VerifiedTxCache& verified_tx_cache();

// True when every authorization is valid (or the same raw bytes passed before); false for anything
// else, with no reason: the caller reports "invalid authorization". `raw` must be the bytes `tx`
// was decoded from; they serve only as the cache key, their plain BLAKE3 hash. A caller that holds
// that hash already (a queued transaction's id) passes it as `raw_hash`, and it is not computed again.
bool verify_v1_signatures(ByteView raw, const V1Transaction& tx, const Hash32* raw_hash = nullptr);
bool verify_v1_signatures(VerifiedTxCache& cache, ByteView raw, const V1Transaction& tx);

// One passkey assertion over a transaction: authenticator data of at least 37 bytes with the
// user-present and user-verified flags, client data that is one JSON object (depth at most 128,
// last duplicate member wins) of type "webauthn.get" whose challenge is exactly `tx_id`, a SEC1
// compressed P-256 key, r and s in range with s in the lower half, and ECDSA P-256/SHA-256 over
// authenticator data followed by SHA-256 of the client data. Origin, cross-origin flag and the
// relying party hash are not examined. Decoded keys are kept in a bounded process-wide cache.
bool verify_passkey_assertion(const P256Key& key, ByteView authenticator_data, ByteView client_data_json,
                              const Sig64& signature, std::string_view tx_id);

// Decoded P-256 keys the passkey path keeps; at the limit the cache is emptied before an insertion.
inline constexpr size_t P256_KEY_CACHE_LIMIT = 4096;
size_t p256_key_cache_size();

}  // namespace pb
