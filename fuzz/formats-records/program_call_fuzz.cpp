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
  out->push_back(*pb::encode_program_call({pb::ProgramDeploy{pb::Bytes(40, 0x95)}, signer, 1, 500, 1'400'000},
                                          kNetwork, key()));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pb::ByteView in(data, size);
  auto tx = pb::decode_program_call(in, kNetwork);
  if (!tx) return 0;
  // Only the fuzzer's own key can sign, and Ed25519 signing is deterministic: anything accepted
  // must be exactly what the encoder writes for the decoded value.
  auto again = pb::encode_program_call(*tx, kNetwork, key());
  if (!again || *again != pb::Bytes(in.begin(), in.end())) __builtin_trap();
  return 0;
}
