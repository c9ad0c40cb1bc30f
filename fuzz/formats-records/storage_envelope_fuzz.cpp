#include <cstdint>
#include <vector>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "formats/storage_envelope.hpp"

namespace {

using namespace pb::storage_envelope;

const pb::Hash32 kNetwork{1, 2, 3};

const pb::SigningKey& owner() {
  static const pb::SigningKey k = pb::SigningKey::from_seed(pb::Seed32{7});
  return k;
}
const pb::SigningKey& provider() {
  static const pb::SigningKey k = pb::SigningKey::from_seed(pb::Seed32{8});
  return k;
}

std::vector<uint8_t> signed_envelope(const Request& r) {
  const pb::Bytes msg = pb::storage_signing_message(r);
  Signed s{r, pb::to_hex(owner().sign(msg)), std::nullopt};
  if (std::holds_alternative<Open>(r.action)) s.consent = pb::to_hex(provider().sign(msg));
  return pb::write_storage_envelope(s);
}

}  // namespace

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  const pb::Key32 signer = owner().public_key();
  Lease lease{provider().public_key(),
              1,
              2,
              pb::Hash32{3},
              pb::Hash32{4},
              8192,
              1700000000,
              86400,
              12,
              5000,
              7,
              1699990000,
              30,
              pb::Hash32{},
              "a\"b\\c\n\x01\xc3\xa9"};
  out->push_back(signed_envelope({kNetwork, signer, Open{lease, pb::Hash32{9}}}));
  out->push_back(signed_envelope({kNetwork, signer, Open{lease, std::nullopt}}));
  out->push_back(
      signed_envelope({kNetwork, signer, Proof{pb::Hash32{1}, 65535, pb::Hash32{2}, "00ff", {pb::Hash32{3}}}}));
  out->push_back(signed_envelope({kNetwork, signer, Cancel{pb::Hash32{5}, 18446744073709551615u}}));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pb::ByteView in(data, size);
  auto env = pb::read_storage_envelope(in, kNetwork);
  if (!env) return 0;
  // One canonical text per value: what was accepted is what the writer writes.
  if (pb::write_storage_envelope(*env) != pb::Bytes(in.begin(), in.end())) __builtin_trap();
  return 0;
}
