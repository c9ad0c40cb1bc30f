#include <cstdint>
#include <vector>

#include "common/ed25519.hpp"
#include "formats/cbor.hpp"
#include "formats/storage_record.hpp"

namespace {

const pb::SigningKey& key() {
  static const pb::SigningKey k = pb::SigningKey::from_seed(pb::Seed32{11});
  return k;
}

pb::StorageRecord record(uint32_t epoch, uint64_t expiry, bool extra) {
  pb::StorageRecord r{pb::Hash32{1}, key().public_key(), pb::Hash32{3}, epoch, expiry, 1, std::nullopt, pb::Hash32{4}};
  if (extra) r.extra = pb::Hash32{5};
  return r;
}

std::vector<uint8_t> signed_record(const pb::StorageRecord& r) {
  const pb::Bytes body = *pb::encode_storage_record(r);
  return pb::assemble_signed_storage_record(body, key().sign(pb::storage_record_signing_message(body)));
}

// Walks any CBOR the reader can read, to exercise every read on arbitrary bytes.
void walk(pb::ByteView in) {
  pb::CborReader r(in);
  for (int steps = 0; steps < 64 && !r.at_end(); ++steps) {
    auto type = r.peek();
    if (!type) return;
    bool ok = false;
    switch (*type) {
      case pb::CborType::Unsigned: ok = r.u8().has_value() || r.u32().has_value() || r.u64().has_value(); break;
      case pb::CborType::Bytes: ok = r.bytes().has_value(); break;
      case pb::CborType::Array: ok = r.array_header().has_value(); break;
      case pb::CborType::Null: ok = r.null().has_value(); break;
      default: break;
    }
    if (!ok) return;
  }
}

}  // namespace

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  out->push_back(signed_record(record(5, 20, false)));
  out->push_back(signed_record(record(0x7fffffff, 0x100000001, true)));
  out->push_back(signed_record(record(300, 70000, false)));
}

namespace {

void check_and_compare(pb::ByteView in) {
  // An expectation that every seed meets, so mutations reach the canonical and signature steps.
  const pb::RecordExpectation expect{pb::Hash32{1}, key().public_key(), pb::Hash32{4}, 0, UINT64_MAX, 0};
  for (uint32_t epoch : {5u, 0x7fffffffu, 300u}) {
    pb::RecordExpectation e = expect;
    e.epoch = epoch;
    auto rec = pb::check_signed_storage_record(in, e, 10);
    if (!rec) continue;
    if (signed_record(*rec) != pb::Bytes(in.begin(), in.end())) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pb::ByteView in(data, size);
  walk(in);
  check_and_compare(in);
  // The record part (between the leading 0x82 and the trailing 0x58 0x40 and signature) signed
  // anew by the fuzzer's key: a mutation then reaches past the signature, where an accepted second
  // spelling of a record would show.
  constexpr size_t kSigPart = 2 + 64;
  if (size < 1 + kSigPart || data[0] != 0x82) return 0;
  const pb::ByteView record_bytes = in.subspan(1, size - 1 - kSigPart);
  check_and_compare(
      pb::assemble_signed_storage_record(record_bytes, key().sign(pb::storage_record_signing_message(record_bytes))));
  return 0;
}
