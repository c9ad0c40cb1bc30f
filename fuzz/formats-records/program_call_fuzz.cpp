#include <algorithm>
#include <cstdint>
#include <vector>

#include "formats/program_call.hpp"

namespace {

const pb::Hash32 kNetwork{9, 8, 7};
const pb::SigningKey& key() {
  static const pb::SigningKey k = pb::SigningKey::from_seed(pb::Seed32{1, 2, 3});
  return k;
}

}  // namespace

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  const pb::Key32 signer = key().public_key();
  pb::ProgramCall call{pb::Key32{5}, {{pb::Key32{6}, true}, {pb::Key32{7}, false}}, {1, 2, 3, 4}};
  out->push_back(*pb::encode_program_call({call, signer, 3, 500, 1000}, kNetwork, key()));
  out->push_back(*pb::encode_program_call({pb::ProgramCall{}, signer, 0, 500, 0}, kNetwork, key()));
  out->push_back(
      *pb::encode_program_call({pb::ProgramDeploy{pb::Bytes(40, 0x95)}, signer, 1, 500, 1'400'000}, kNetwork, key()));
}

namespace {

void decode_and_compare(pb::ByteView in) {
  auto tx = pb::decode_program_call(in, kNetwork);
  if (!tx) return;
  // Only the fuzzer's own key can sign, and Ed25519 signing is deterministic: anything accepted
  // must be exactly what the encoder writes for the decoded value.
  auto again = pb::encode_program_call(*tx, kNetwork, key());
  if (!again || *again != pb::Bytes(in.begin(), in.end())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pb::ByteView in(data, size);
  decode_and_compare(in);
  // The same bytes signed anew by the fuzzer's key as their signer: a mutation then reaches what
  // comes after the signature, where an accepted second spelling of a value would show.
  constexpr size_t kSignerAt = 37, kHeadBytes = 89, kSigBytes = 64;
  if (size < kHeadBytes + kSigBytes) return 0;
  pb::Bytes resigned(in.begin(), in.end());
  const pb::Key32 signer = key().public_key();
  std::copy(signer.begin(), signer.end(), resigned.begin() + kSignerAt);
  const pb::Sig64 sig = key().sign(pb::program_call_digest(resigned));
  std::copy(sig.begin(), sig.end(), resigned.end() - kSigBytes);
  decode_and_compare(resigned);
  return 0;
}
