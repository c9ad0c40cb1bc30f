// Frame bodies and the state log are read from peers and from disk: random bytes and mutations of
// valid inputs must never crash, leak or read out of bounds, and every accepted agreement message
// must re-encode to the bytes it came from.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agreement/checkpoint.hpp"
#include "voter/frames.hpp"
#include "voter/state_files.hpp"

using namespace pb;

namespace {

Bytes with_length(const Bytes& body) {
  Bytes out(4 + body.size());
  auto len = be32_bytes(static_cast<uint32_t>(body.size()));
  std::copy(len.begin(), len.end(), out.begin());
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

Block sample_block(uint64_t iteration) {
  Block b;
  b.iteration = iteration;
  b.parent.fill(3);
  b.proposer = 1;
  b.time = 1234;
  b.txs = {Bytes{1, 2, 3}, Bytes{}};
  return b;
}

}  // namespace

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  Block b = sample_block(6);
  Sig64 s{};
  s.fill(7);
  Vote v{1, 6, block_hash(b), s};
  Final f{2, 6, s};
  StoredBlock sb{b, Certificate{6, {{1, s}}, {{2, s}}}};
  out->push_back(*make_frame(FrameType::Message, encode_message(v)));
  out->push_back(*make_frame(FrameType::BlockReply, encode_message(Proposal{b, s})));
  out->push_back(*make_frame(FrameType::SyncReply, encode_sync_reply(std::span(&sb, 1))));
  out->push_back(*make_frame(FrameType::BlockRequest, Bytes(34, 1)));
  out->push_back(*make_frame(FrameType::Checkpoint, Bytes(202, 2)));
  Bytes log = with_length(encode_message(v));
  Bytes more = with_length(encode_message(f));
  log.insert(log.end(), more.begin(), more.end());
  out->push_back(log);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (auto event = decode_frame(in)) {
    if (auto* m = std::get_if<MessageEvent>(&*event)) {
      if (encode_message(m->message) != Bytes(in.begin() + 1, in.end())) std::abort();
    }
    // A checkpoint record is read by its fixed layout; its fields write it back unchanged.
    if (auto* c = std::get_if<CheckpointEvent>(&*event)) {
      auto rec = decode_checkpoint(c->record);
      if (!rec || encode_checkpoint(rec->height, rec->roots, rec->voter, rec->signature) != c->record) std::abort();
    }
  }
  if (auto scan = scan_state_log("fuzz.log", in)) {
    if (scan->whole_bytes > size) std::abort();
  }
  return 0;
}
