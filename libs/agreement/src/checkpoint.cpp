/*
 * Signs, packs, unpacks and verifies a voter's statement of the roots at a height. Signing and
 * verifying both go through the same digest, so a change to its fields or their order invalidates
 * existing signatures. Verifying raw bytes decodes them first, then looks up the voter's keys and
 * tries each in turn.
 */
#include "agreement/checkpoint.hpp"

#include <cstring>

#include "common/hash.hpp"

namespace pb {

Hash32 checkpoint_digest(const Hash32& chain_id, uint64_t height, const CheckpointRootList& roots) {
  static const DeriveKey kInner("ZOLT checkpoint v1");
  static const DeriveKey kOuter("ZOLT checkpoint signature v1");
  Blake3 h = kInner.hasher();
  h.update(chain_id).update_be64(height);
  for (const Hash32& r : roots) h.update(r);
  return kOuter(h.finalize());
}

Sig64 sign_checkpoint(const SigningKey& key, const Hash32& chain_id, uint64_t height, const CheckpointRootList& roots) {
  return key.sign(checkpoint_digest(chain_id, height, roots));
}

CheckpointBytes encode_checkpoint(uint64_t height, const CheckpointRootList& roots, uint16_t voter,
                                  const Sig64& signature) {
  Writer w(kCheckpointRecordSize);
  w.be16(voter).be64(height);
  for (const Hash32& r : roots) w.bytes(r);
  w.bytes(signature);
  CheckpointBytes out;
  // The copy takes out.size() bytes, so the fields written above must add up to the full record
  // size.
  std::memcpy(out.data(), w.view().data(), out.size());
  return out;
}

std::optional<CheckpointRecord> decode_checkpoint(ByteView record) {
  // The exact length check is what lets the reads below dereference their results without testing
  // them.
  if (record.size() != kCheckpointRecordSize) return std::nullopt;
  Reader r(record);
  CheckpointRecord c;
  c.voter = *r.be16();
  c.height = *r.be64();
  for (Hash32& root : c.roots) root = *r.fixed<32>();
  c.signature = *r.fixed<64>();
  return c;
}

// One matching key is enough, and an empty list proves nothing.
bool verify_checkpoint(const CheckpointRecord& record, const Hash32& chain_id, std::span<const Key32> signer_keys) {
  if (signer_keys.empty()) return false;
  const Hash32 digest = checkpoint_digest(chain_id, record.height, record.roots);
  for (const Key32& key : signer_keys) {
    // A key that does not decode simply fails here and the next one is tried.
    if (ed25519_verify(key, digest, record.signature)) return true;
  }
  return false;
}

std::optional<CheckpointRecord> verify_checkpoint(ByteView record, const Hash32& chain_id, const CheckpointKeys& keys) {
  auto rec = decode_checkpoint(record);
  if (!rec) return std::nullopt;
  // The digest does not cover the voter id, which here selects the keys to try; an unknown voter
  // is rejected.
  auto it = keys.find(rec->voter);
  if (it == keys.end()) return std::nullopt;
  if (!verify_checkpoint(*rec, chain_id, it->second)) return std::nullopt;
  return rec;
}

}  // namespace pb
