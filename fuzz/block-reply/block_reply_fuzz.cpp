#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "ledgerd/engine/block_reply.hpp"

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  pb::BlockOutcome o;
  o.results = {{"", 0}, {"insufficient funds", 1}, {"caf\xC3\xA9", 300}};
  o.validator_updates = {{std::vector<uint8_t>(32, 7), 10}, {{}, -1}};
  o.app_hash = std::vector<uint8_t>(32, 0xAB);
  out->push_back(pb::encode_block_reply(o));
  // Every dropped message, a group, and fields out of order.
  out->push_back({0x0A, 0x07, 0x0A, 0x01, 0x74, 0x12, 0x02, 0x18, 0x01, 0x22, 0x0E, 0x0A,
                  0x02, 0x08, 0x01, 0x12, 0x04, 0x12, 0x02, 0x08, 0x01, 0x1A, 0x02, 0x0A,
                  0x00, 0x43, 0x08, 0x00, 0x44, 0x12, 0x04, 0x3A, 0x00, 0x08, 0x05});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = pb::decode_block_reply(pb::ByteView(data, size));
  if (!decoded) {
    const std::string text = decoded.error().text();
    if (text.rfind("failed to decode Protobuf message: ", 0) != 0 && text != "stored validator update is not Ed25519")
      pb::die("unexpected decode error: " + text);
    return 0;
  }
  const pb::Bytes again = pb::encode_block_reply(*decoded);
  auto back = pb::decode_block_reply(again);
  if (!back) pb::die("re-encoded reply does not decode: " + back.error().text());
  if (!(*back == *decoded)) pb::die("re-encoded reply decodes to another outcome");
  if (pb::encode_block_reply(*back) != again) pb::die("block reply encoding is not stable");
  return 0;
}
