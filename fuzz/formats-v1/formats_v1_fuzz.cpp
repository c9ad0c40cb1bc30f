// Feeds arbitrary bytes to the v1 transaction decoder and to the five built-in instruction
// decoders. Besides crashes and sanitizer reports, it stops on any input that decodes but does not
// re-encode to exactly the bytes received: each of these formats has one canonical form.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "formats/builtins.hpp"
#include "formats/v1_transaction.hpp"
#include "v1_samples.hpp"

namespace {

[[noreturn]] void not_canonical(const char* what) {
  std::fprintf(stderr, "fuzz: %s decoded but did not re-encode to its input\n", what);
  std::abort();
}

template <class Decoded, class Encode>
void check_instruction(const char* what, pb::ByteView input, const Decoded& decoded, Encode encode) {
  if (!decoded) return;
  pb::Bytes again = encode(*decoded);
  if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) not_canonical(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pb::ByteView input(data, size);
  if (auto tx = pb::decode_v1_transaction(input)) {
    pb::Bytes body = pb::encode_v1_body(*tx);
    if (body.size() > size || !std::equal(body.begin(), body.end(), data)) not_canonical("v1 body");
    pb::Bytes whole = pb::v1_samples::encode_signed(*tx);
    if (!std::equal(whole.begin(), whole.end(), input.begin(), input.end())) not_canonical("v1 transaction");
    (void)pb::v1_tx_id(*tx);
  }
  check_instruction("token instruction", input, pb::decode_token_instruction(input), pb::encode_token_instruction);
  check_instruction("storage instruction", input, pb::decode_storage_instruction(input),
                    pb::encode_storage_instruction);
  check_instruction("bandwidth instruction", input, pb::decode_bandwidth_instruction(input),
                    pb::encode_bandwidth_instruction);
  check_instruction("escrow instruction", input, pb::decode_escrow_instruction(input), pb::encode_escrow_instruction);
  check_instruction("stake instruction", input, pb::decode_stake_instruction(input), pb::encode_stake_instruction);
  return 0;
}

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  using namespace pb;
  v1_samples::Generator gen(1, 64);
  for (int i = 0; i < 64; ++i) out->push_back(v1_samples::encode_signed(gen.transaction(64)));
  out->push_back(v1_samples::encode_signed(v1_samples::one_transfer_transaction()));

  Hash32 h = v1_samples::filled<32>(0x31);
  out->push_back(encode_token_instruction({TokenInstruction::Create{6, 1000, "ZLT", "Zolt coin"}}));
  out->push_back(encode_token_instruction({TokenInstruction::TransferFrom{h, h, h, 5}}));
  out->push_back(encode_storage_instruction({StorageInstruction::OpenDeal{h, h, 4096, 1, 10, 12}}));
  out->push_back(encode_storage_instruction(
      {StorageInstruction::Prove{3, {ProofOpening{h, 1, Bytes(40, 7), {h, h}}, ProofOpening{h, 0, {}, {}}}}}));
  out->push_back(encode_bandwidth_instruction({BandwidthInstruction::Redeem{h, h, 9, v1_samples::filled<64>(2)}}));
  out->push_back(encode_escrow_instruction({EscrowInstruction::Open{h, h, h, 100, 3600}}));
  out->push_back(encode_stake_instruction({StakeInstruction::Candidate{h, h, to_bytes("10.0.0.1:7000")}}));
  out->push_back(encode_stake_instruction({StakeInstruction::Claim{}}));
}
