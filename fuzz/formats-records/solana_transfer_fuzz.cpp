#include <cstdint>
#include <vector>

#include "formats/solana_transfer.hpp"

namespace {

const pb::SigningKey& key() {
  static const pb::SigningKey k = pb::SigningKey::from_seed(pb::Seed32{4, 5, 6});
  return k;
}

}  // namespace

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  out->push_back(pb::build_solana_transfer(key(), pb::Key32{0x42}, pb::Hash32{0xbb}, 1'000'000));
  out->push_back(pb::build_solana_transfer(key(), pb::Key32{}, pb::Hash32{}, UINT64_MAX));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tx = pb::parse_solana_transfer(pb::ByteView(data, size));
  // Whatever is accepted was signed by the fuzzer's key, the only one that signs here.
  if (tx && tx->from != key().public_key()) __builtin_trap();
  return 0;
}
