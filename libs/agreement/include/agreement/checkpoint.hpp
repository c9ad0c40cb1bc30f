#pragma once
// Checkpoints: a voter's signed statement of the state at a height (the block hash and three host
// roots), carried in a fixed 202-byte record.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/ed25519.hpp"

namespace pb {

// Root 0 is the block hash at the height; roots 1 to 3 come from the host.
using CheckpointRootList = std::array<Hash32, 4>;

inline constexpr size_t kCheckpointRecordSize = 202;
using CheckpointBytes = std::array<uint8_t, kCheckpointRecordSize>;

// The fields of a record: voter be16 @0, height be64 @2, roots @10/42/74/106, signature @138.
struct CheckpointRecord {
  uint16_t voter = 0;
  uint64_t height = 0;
  CheckpointRootList roots{};
  Sig64 signature{};
  bool operator==(const CheckpointRecord&) const = default;
};

// Keys accepted for each voter's checkpoints (a voter may have several across rotations).
using CheckpointKeys = std::map<uint16_t, std::vector<Key32>>;

// derive_key("ZOLT checkpoint signature v1", derive_key("ZOLT checkpoint v1",
// chain_id || height be64 || root0 || root1 || root2 || root3)).
Hash32 checkpoint_digest(const Hash32& chain_id, uint64_t height, const CheckpointRootList& roots);
// Ed25519 over checkpoint_digest; cannot fail.
Sig64 sign_checkpoint(const SigningKey& key, const Hash32& chain_id, uint64_t height, const CheckpointRootList& roots);
// The 202-byte record.
CheckpointBytes encode_checkpoint(uint64_t height, const CheckpointRootList& roots, uint16_t voter,
                                  const Sig64& signature);
// The fields of a record, none unless it is exactly 202 bytes. Checks nothing else.
std::optional<CheckpointRecord> decode_checkpoint(ByteView record);

// True when the signature verifies (strict Ed25519) over checkpoint_digest(chain_id, ...) under
// any of the signer's keys; false for an empty key list.
bool verify_checkpoint(const CheckpointRecord& record, const Hash32& chain_id, std::span<const Key32> signer_keys);
// Decodes and verifies a received record against the keys listed for its voter id; the record's
// fields when valid, none for a wrong length, a voter without keys or a failed signature.
std::optional<CheckpointRecord> verify_checkpoint(ByteView record, const Hash32& chain_id, const CheckpointKeys& keys);

}  // namespace pb
