#pragma once
// The signed storage record: a small CBOR statement, signed by its `signer`, that a private-storage
// lease carries as hex text. One byte form is valid, the canonical one `encode_storage_record`
// writes:
//   82                                    array of 2
//     8A 02 01                            array of 10, the integers 2 and 1
//     58 20 <network> 58 20 <signer> 58 20 <pointer>
//     <epoch> <expiry>                    shortest unsigned integers
//     <flag>                              00 or 01
//     F6 | 58 20 <extra>
//     58 20 <previous>
//   58 40 <signature>                     Ed25519 over "ZOLT/RIG-04/record", 00, the inner array
// A canonical signed record is 210 to 255 bytes long.

#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.hpp"
#include "formats/cbor.hpp"

namespace pb {

inline constexpr size_t kMaxSignedRecordBytes = 320;

struct StorageRecord {
  Hash32 network{};
  Key32 signer{};
  Hash32 pointer{};
  uint32_t epoch = 0;   // below 2^31 to be encodable
  uint64_t expiry = 0;  // seconds
  uint8_t flag = 0;     // 0 or 1
  std::optional<Hash32> extra;
  Hash32 previous{};

  bool operator==(const StorageRecord&) const = default;
};

// What the caller expects of a record.
struct RecordExpectation {
  Hash32 network{};
  Key32 signer{};
  Hash32 previous{};
  uint64_t not_before = 0;     // the check time must not be earlier
  uint64_t latest_expiry = 0;  // the record's expiry must not be later
  uint32_t epoch = 0;
};

// The outcome codes of a check, in the numbering callers and logs use.
enum class RecordCode : uint8_t {
  Malformed = 0,   // too long, an item missing or of another type, not canonical, trailing bytes
  BadVersion = 1,  // the leading integers are not 2 and 1
  BadKey = 2,      // the signer is not a curve point, or is of small order
  BadSignature = 3,
  WrongNetwork = 4,
  WrongSigner = 5,
  WrongEpoch = 6,  // also an epoch of 2^31 or more
  OutsideWindow = 7,
  WrongPrevious = 8,
  Valid = 10,
};

// Checks a signed record against the expectation at time `now` (seconds). The field comparisons
// come before the canonical-form test and the signature, so a record whose fields disagree is
// reported by the comparison's code even when it is also malformed in form or unsigned. Inputs
// longer than 320 bytes are refused before any reading.
std::expected<StorageRecord, RecordCode> check_signed_storage_record(ByteView input, const RecordExpectation& expect,
                                                                     uint64_t now);

// The canonical bytes of the inner array (0x8A up to the end of `previous`); WrongEpoch when the
// epoch is 2^31 or more.
std::expected<Bytes, RecordCode> encode_storage_record(const StorageRecord& record);

// The signature step of the check: reads the signature at `after_record` (which must then be at
// the end of `input`), requires `input` to be exactly 0x82, `record_bytes`, 0x58 0x40 and the
// signature, then checks the key and the signature. Returns Valid, Malformed, BadKey or
// BadSignature.
RecordCode verify_storage_record_signature(ByteView input, CborReader& after_record, ByteView record_bytes,
                                           const Key32& signer);

// The 32 bytes as a usable record key: BadKey when they are not a curve point or are one of the
// points of small order (which strict verification would refuse anyway, but under another code).
std::expected<Key32, RecordCode> decode_record_key(const Key32& bytes);

// The bytes a record's signature covers: the domain, a zero byte, then the record bytes.
Bytes storage_record_signing_message(ByteView record_bytes);

// The signed record: 0x82, the record bytes, 0x58 0x40 and the signature. For owners' tools and
// tests; the ledger only checks records.
Bytes assemble_signed_storage_record(ByteView record_bytes, const Sig64& signature);

}  // namespace pb
