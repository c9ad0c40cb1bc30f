/*
 * Turns the bytes of a v1 transaction into a V1Transaction and back, and derives its id. Decoding
 * checks the total size, then walks one cursor through the fields in wire order and stops at the
 * first error, so the order of the reads also decides which error a bad input gets. The body
 * writer has to put out the same fields in the same order. The hash and the id cover the body
 * alone, not the signatures.
 */
#include "formats/v1_transaction.hpp"

#include "common/encoding.hpp"
#include "common/hash.hpp"

namespace pb {

namespace {

using E = TxDecodeError;

V1Decoded<V1Transaction> decode_checked(V1Cursor& c) {
  if (PB_V1_TRY(c.read_u8()) != kV1Version) return decode_fail(E::BadVersion);
  V1Transaction tx;
  tx.network = PB_V1_TRY(c.read_array<32>());
  tx.account = PB_V1_TRY(c.read_array<32>());
  tx.lane = PB_V1_TRY(c.read_u16_le());
  // Judged as soon as it is read, so a lane over the limit gives OverLimit even when the rest is
  // cut short.
  if (tx.lane > kMaxV1Lane) return decode_fail(E::OverLimit);
  tx.sequence = PB_V1_TRY(c.read_u64_le());
  tx.expiry = PB_V1_TRY(c.read_option_u64());
  tx.sponsor = PB_V1_TRY(c.read_option_array<32>());
  tx.max_fee = PB_V1_TRY(c.read_u64_le());
  tx.compute_price = PB_V1_TRY(c.read_u64_le());
  // The reserved field is read like an option, but a present one ends the decoding: the flag
  // first, then whether its 32 bytes are there.
  if (PB_V1_TRY(c.read_flag())) {
    if (c.remaining() < 32) return decode_fail(E::Truncated);
    return decode_fail(E::ReservedPresent);
  }
  tx.compute_limit = PB_V1_TRY(c.read_u32_le());
  tx.reference = PB_V1_TRY(c.read_option_array<32>());

  uint32_t n_actions = PB_V1_TRY(c.read_varint_max(kMaxV1Actions));
  if (n_actions == 0) return decode_fail(E::NoActions);
  // The count is already capped at kMaxV1Actions, so a large declared count cannot cause a large
  // allocation here.
  tx.actions.reserve(n_actions);
  for (uint32_t i = 0; i < n_actions; ++i) tx.actions.push_back(PB_V1_TRY(read_v1_action(c)));

  uint32_t n_sigs = PB_V1_TRY(c.read_varint_max(kMaxV1Authorizations));
  tx.signatures.reserve(n_sigs);
  for (uint32_t i = 0; i < n_sigs; ++i) tx.signatures.push_back(PB_V1_TRY(read_authorization(c)));

  // Bytes left over after the last signature make the whole transaction fail.
  PB_V1_TRY(c.finish());
  return tx;
}

}  // namespace

V1Decoded<V1Transaction> decode_v1_transaction(ByteView raw) {
  // The size rule comes before anything else, so a hostile input costs at most one bounded pass.
  if (raw.size() > kMaxV1TransactionSize) return decode_fail(E::OverLimit);
  V1Cursor c(raw);
  return decode_checked(c);
}

void write_v1_body(Writer& w, const V1Transaction& tx) {
  w.u8(kV1Version).bytes(ByteView(tx.network)).bytes(ByteView(tx.account));
  w.le16(tx.lane).le64(tx.sequence);
  write_option_u64(w, tx.expiry);
  write_option_array(w, tx.sponsor);
  w.le64(tx.max_fee).le64(tx.compute_price);
  write_option_array(w, tx.reserved);
  w.le32(tx.compute_limit);
  write_option_array(w, tx.reference);
  write_count(w, tx.actions.size());
  for (const auto& a : tx.actions) write_v1_action(w, a);
}

Bytes encode_v1_body(const V1Transaction& tx) {
  Writer w(256);
  write_v1_body(w, tx);
  return std::move(w).take();
}

Hash32 v1_tx_hash(const V1Transaction& tx) {
  // Built once, on the first call, and shared by later ones.
  static const DeriveKey kTransaction("ZOLT transaction v1");
  return kTransaction(encode_v1_body(tx));
}

std::string v1_tx_id_of_hash(const Hash32& tx_hash) { return base64url_encode(ByteView(tx_hash)); }

std::string v1_tx_id(const V1Transaction& tx) { return v1_tx_id_of_hash(v1_tx_hash(tx)); }

}  // namespace pb
