/*
 * Builds and checks signed storage records in CBOR: an outer array of two, holding a ten-item
 * record and a 64-byte signature. To make one, encode the record, sign
 * storage_record_signing_message of those bytes, and pass both to assemble_signed_storage_record.
 * To check one, check_signed_storage_record reads the fields, compares them with the expectation
 * and encodes them again; verify_storage_record_signature then compares that encoding with the
 * input and checks the signature.
 */
#include "formats/storage_record.hpp"

#include <algorithm>

#include "common/ed25519.hpp"

namespace pb {

namespace {

// The explicit 19 keeps the closing zero byte, which takes part in the signed message.
constexpr std::string_view kRecordDomain{"ZOLT/RIG-04/record\0", 19};
constexpr uint32_t kEpochLimit = uint32_t{1} << 31;

// The fields of the inner array, read leniently; any failure is Malformed.
std::expected<StorageRecord, RecordCode> read_record_fields(CborReader& r) {
  StorageRecord rec;
  auto bstr32 = [&r](std::array<uint8_t, 32>& out) {
    auto v = cbor_read_bstr32(r);
    if (v) out = *v;
    return v.has_value();
  };
  if (!bstr32(rec.network) || !bstr32(rec.signer) || !bstr32(rec.pointer))
    return std::unexpected(RecordCode::Malformed);
  auto epoch = r.u32();
  if (!epoch) return std::unexpected(RecordCode::Malformed);
  rec.epoch = *epoch;
  auto expiry = r.u64();
  if (!expiry) return std::unexpected(RecordCode::Malformed);
  rec.expiry = *expiry;
  auto flag = r.u8();
  if (!flag || *flag > 1) return std::unexpected(RecordCode::Malformed);
  rec.flag = *flag;
  // peek leaves the item in place, so the null or the byte string still has to be read.
  auto next = r.peek();
  if (!next) return std::unexpected(RecordCode::Malformed);
  if (*next == CborType::Null) {
    if (!r.null()) return std::unexpected(RecordCode::Malformed);
  } else {
    Hash32 extra;
    if (!bstr32(extra)) return std::unexpected(RecordCode::Malformed);
    rec.extra = extra;
  }
  if (!bstr32(rec.previous)) return std::unexpected(RecordCode::Malformed);
  return rec;
}

}  // namespace

std::expected<Bytes, RecordCode> encode_storage_record(const StorageRecord& record) {
  // Epochs end at 2,147,483,647. The field reader takes any 32-bit epoch, so a larger one that
  // matches the expectation is refused only when the checker encodes the record again.
  if (record.epoch >= kEpochLimit) return std::unexpected(RecordCode::WrongEpoch);
  Bytes out;
  out.reserve(kMaxSignedRecordBytes);
  // 0x8a opens an array of ten: the values 2 and 1, which the checker requires first, and the
  // eight fields below. Adding a field means changing this byte and the checker's 10.
  out.insert(out.end(), {0x8a, 0x02, 0x01});
  cbor_write_bstr32(out, record.network);
  cbor_write_bstr32(out, record.signer);
  cbor_write_bstr32(out, record.pointer);
  cbor_write_uint(out, record.epoch);
  cbor_write_uint(out, record.expiry);
  // 0 and 1 are their own one-byte CBOR form, and the reader accepts no other flag.
  out.push_back(record.flag);
  if (record.extra) {
    cbor_write_bstr32(out, *record.extra);
  } else {
    out.push_back(0xf6);
  }
  cbor_write_bstr32(out, record.previous);
  return out;
}

std::expected<Key32, RecordCode> decode_record_key(const Key32& bytes) {
  if (!ed25519_is_point(bytes) || ed25519_is_small_order(bytes)) return std::unexpected(RecordCode::BadKey);
  return bytes;
}

Bytes storage_record_signing_message(ByteView record_bytes) {
  Bytes msg(kRecordDomain.size() + record_bytes.size());
  std::copy(kRecordDomain.begin(), kRecordDomain.end(), msg.begin());
  std::copy(record_bytes.begin(), record_bytes.end(), msg.begin() + static_cast<long>(kRecordDomain.size()));
  return msg;
}

Bytes assemble_signed_storage_record(ByteView record_bytes, const Sig64& signature) {
  Bytes out;
  out.reserve(1 + record_bytes.size() + 2 + signature.size());
  out.push_back(0x82);
  out.insert(out.end(), record_bytes.begin(), record_bytes.end());
  // 0x58 0x40 is the CBOR header of a 64-byte string, so the result is 67 bytes longer than the
  // record.
  out.push_back(0x58);
  out.push_back(0x40);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

// after_record has to stand just behind the inner array. record_bytes has to be a fresh encoding
// of the values read, not a slice of input, or the comparison below would prove nothing about
// canonical form.
RecordCode verify_storage_record_signature(ByteView input, CborReader& after_record, ByteView record_bytes,
                                           const Key32& signer) {
  auto sig_bytes = after_record.bytes();
  if (!sig_bytes || sig_bytes->size() != 64) return RecordCode::Malformed;
  if (after_record.position() != input.size()) return RecordCode::Malformed;
  Sig64 sig;
  std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());

  // Canonical form: the one encoding of these values, byte for byte.
  const size_t canonical_len = 1 + record_bytes.size() + 2 + 64;
  // The length goes first, since the indexes after it rely on it. A signature header of 59 00 40
  // also means 64 bytes, but makes the input one byte too long and is refused.
  if (input.size() != canonical_len || input[0] != 0x82 ||
      !std::equal(record_bytes.begin(), record_bytes.end(), input.begin() + 1) ||
      input[1 + record_bytes.size()] != 0x58 || input[2 + record_bytes.size()] != 0x40) {
    return RecordCode::Malformed;
  }

  auto key = decode_record_key(signer);
  if (!key) return key.error();
  if (!ed25519_verify(*key, storage_record_signing_message(record_bytes), sig)) return RecordCode::BadSignature;
  return RecordCode::Valid;
}

std::expected<StorageRecord, RecordCode> check_signed_storage_record(ByteView input, const RecordExpectation& expect,
                                                                     uint64_t now) {
  if (input.size() > kMaxSignedRecordBytes) return std::unexpected(RecordCode::Malformed);
  CborReader r(input);
  auto outer = r.array_header();
  if (!outer || *outer != std::optional<uint64_t>{2}) return std::unexpected(RecordCode::Malformed);
  auto inner = r.array_header();
  if (!inner || *inner != std::optional<uint64_t>{10}) return std::unexpected(RecordCode::Malformed);
  for (uint8_t want : {uint8_t{2}, uint8_t{1}}) {
    auto v = r.u8();
    if (!v) return std::unexpected(RecordCode::Malformed);
    if (*v != want) return std::unexpected(RecordCode::BadVersion);
  }
  const StorageRecord rec = PB_TRY(read_record_fields(r));

  // Mismatches are reported in this order and before the signature is looked at: a badly signed
  // record for another network gives WrongNetwork, not BadSignature.
  if (rec.network != expect.network) return std::unexpected(RecordCode::WrongNetwork);
  if (rec.signer != expect.signer) return std::unexpected(RecordCode::WrongSigner);
  if (rec.epoch != expect.epoch) return std::unexpected(RecordCode::WrongEpoch);
  if (rec.previous != expect.previous) return std::unexpected(RecordCode::WrongPrevious);
  // With not_before 100 and expiry 200, times 100 to 199 pass and 200 fails. The expiry may equal
  // latest_expiry but not exceed it.
  if (!(now < rec.expiry && now >= expect.not_before && rec.expiry <= expect.latest_expiry)) {
    return std::unexpected(RecordCode::OutsideWindow);
  }

  const Bytes canonical = PB_TRY(encode_storage_record(rec));
  const RecordCode code = verify_storage_record_signature(input, r, canonical, rec.signer);
  if (code != RecordCode::Valid) return std::unexpected(code);
  return rec;
}

}  // namespace pb
