/*
 * Converts between frames and inbound events and moves frames over a TCP stream. A frame is a type
 * byte and a body; on the wire a four-byte big-endian length goes in front, which the writers add
 * and read_frame strips. decode_frame picks the event by the type byte and returns nullopt for a
 * malformed body, without a partial result. encode_sync_reply produces the body that
 * decode_sync_reply parses, so the two must change together; make_frame puts the type byte in
 * front.
 */
#include "voter/frames.hpp"

#include <algorithm>
#include <array>

namespace pb {
namespace {

// The body is a block count, that many length-prefixed Proposal messages and a flag byte. Flag 0
// must end the body; flag 1 is followed by a message count and length-prefixed Vote and Final
// messages that certify the last block.
std::optional<InboundEvent> decode_sync_reply(ByteView body) {
  Reader r(body);
  auto n = r.be32();
  // Checked before the reserve below, so the announced count cannot ask for more than
  // MAX_SYNC_BLOCKS entries.
  if (!n || *n > MAX_SYNC_BLOCKS) return std::nullopt;
  SyncReplyEvent out;
  out.blocks.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    auto len = r.be32();
    if (!len || *len > MAX_FRAME_LEN) return std::nullopt;
    auto entry = r.bytes(*len);
    if (!entry) return std::nullopt;
    auto m = decode_message(*entry);
    if (!m || !std::holds_alternative<Proposal>(*m)) return std::nullopt;
    out.blocks.push_back(std::move(std::get<Proposal>(*m).block));
  }
  auto flag = r.u8();
  if (!flag) return std::nullopt;
  if (*flag == 0) {
    if (!r.empty()) return std::nullopt;
    return InboundEvent(std::move(out));
  }
  if (*flag != 1) return std::nullopt;

  auto m = r.be32();
  if (!m || *m == 0 || *m > MAX_CERT_MESSAGES) return std::nullopt;
  Certificate cert;
  std::optional<Hash32> fixed_hash;
  for (uint32_t i = 0; i < *m; ++i) {
    auto len = r.be32();
    if (!len || *len > MAX_FRAME_LEN) return std::nullopt;
    auto bytes = r.bytes(*len);
    if (!bytes) return std::nullopt;
    auto msg = decode_message(*bytes);
    if (!msg) return std::nullopt;
    // The first message fixes the iteration, and a first Vote also the hash. Vote, Final, Vote
    // passes when the iterations agree and both Votes name one hash.
    if (auto* vote = std::get_if<Vote>(&*msg)) {
      if (i == 0) {
        cert.iteration = vote->iteration;
        fixed_hash = vote->hash;
      } else if (vote->iteration != cert.iteration || !fixed_hash || vote->hash != *fixed_hash) {
        // After a first Final no hash is fixed, so no Vote may follow.
        return std::nullopt;
      }
      cert.votes.push_back({vote->voter, vote->signature});
    } else if (auto* fin = std::get_if<Final>(&*msg)) {
      if (i == 0)
        cert.iteration = fin->iteration;
      else if (fin->iteration != cert.iteration)
        return std::nullopt;
      cert.finals.push_back({fin->voter, fin->signature});
    } else {
      return std::nullopt;
    }
  }
  if (!r.empty() || out.blocks.empty()) return std::nullopt;
  const Block& last = out.blocks.back();
  // A certificate that opens with a Final has no hash to compare, so only the iteration ties it to
  // the last block.
  if (fixed_hash && block_hash(last) != *fixed_hash) return std::nullopt;
  if (last.iteration != cert.iteration) return std::nullopt;
  out.certificate = std::move(cert);
  return InboundEvent(std::move(out));
}

}  // namespace

Frame make_frame(FrameType type, ByteView body) {
  Bytes f;
  f.reserve(1 + body.size());
  f.push_back(static_cast<uint8_t>(type));
  f.insert(f.end(), body.begin(), body.end());
  return std::make_shared<const Bytes>(std::move(f));
}

Frame make_hello(const Hash32& chain_id) { return make_frame(FrameType::Hello, chain_id); }

bool write_frame(TcpStream& stream, ByteView frame) {
  auto len = be32_bytes(static_cast<uint32_t>(frame.size()));
  ByteView pieces[] = {ByteView(len), frame};
  return stream.write_all(pieces).has_value();
}

bool write_frames(TcpStream& stream, std::span<const Frame> frames) {
  PB_CHECK(frames.size() <= kMaxFramesPerWrite, "too many frames for one write");
  // Frame i takes pieces 2i and 2i+1, so three frames fill the first six. The views point into
  // lengths, which must stay in place until write_all returns.
  std::array<std::array<uint8_t, 4>, kMaxFramesPerWrite> lengths;
  std::array<ByteView, 2 * kMaxFramesPerWrite> pieces;
  for (size_t i = 0; i < frames.size(); ++i) {
    lengths[i] = be32_bytes(static_cast<uint32_t>(frames[i]->size()));
    pieces[2 * i] = ByteView(lengths[i]);
    pieces[2 * i + 1] = ByteView(*frames[i]);
  }
  return stream.write_all(std::span<const ByteView>(pieces.data(), 2 * frames.size())).has_value();
}

// A failed read and an oversized length both give nullopt. Length 0 gives an empty frame, which
// decode_frame rejects.
std::optional<Bytes> read_frame(StreamReader& reader) {
  uint8_t len_bytes[4];
  if (!reader.read_exact(len_bytes, 4)) return std::nullopt;
  uint32_t len =
      uint32_t(len_bytes[0]) << 24 | uint32_t(len_bytes[1]) << 16 | uint32_t(len_bytes[2]) << 8 | len_bytes[3];
  if (len > MAX_FRAME_LEN) return std::nullopt;
  Bytes frame;
  // Grow with what arrives (doubling), instead of trusting the announced length with memory.
  size_t have = 0;
  while (have < len) {
    // For a length of 200000 the buffer grows to 65536, 131072 and then 200000 bytes, each step
    // filled before the next.
    size_t next = std::min<size_t>(len, std::max<size_t>(have * 2, 65536));
    frame.resize(next);
    if (!reader.read_exact(frame.data() + have, next - have)) return std::nullopt;
    have = next;
  }
  return frame;
}

std::optional<InboundEvent> decode_frame(ByteView frame) {
  if (frame.empty()) return std::nullopt;
  ByteView body = frame.subspan(1);
  switch (frame[0]) {
    case uint8_t(FrameType::Message): {
      auto m = decode_message(body);
      if (!m) return std::nullopt;
      return InboundEvent(MessageEvent{std::move(*m)});
    }
    case uint8_t(FrameType::BlockRequest): {
      // A u16 and 32 bytes make 34, so neither read below can come up empty. Braces evaluate left
      // to right, which keeps the reads in wire order.
      if (body.size() != 34) return std::nullopt;
      Reader r(body);
      return InboundEvent(BlockRequestEvent{*r.be16(), *r.fixed<32>()});
    }
    case uint8_t(FrameType::BlockReply): {
      auto m = decode_message(body);
      if (!m || !std::holds_alternative<Proposal>(*m)) return std::nullopt;
      return InboundEvent(BlockReplyEvent{std::move(std::get<Proposal>(*m))});
    }
    case uint8_t(FrameType::Transaction):
      if (body.size() > MAX_TX_LEN) return std::nullopt;
      return InboundEvent(TransactionEvent{SharedTx(Bytes(body.begin(), body.end()))});
    case uint8_t(FrameType::SyncRequest): {
      if (body.size() != 10) return std::nullopt;
      Reader r(body);
      uint16_t voter = *r.be16();
      return InboundEvent(SyncRequestEvent{voter, *r.be64()});
    }
    case uint8_t(FrameType::SyncReply): return decode_sync_reply(body);
    case uint8_t(FrameType::Checkpoint): {
      if (body.size() != kCheckpointRecordSize) return std::nullopt;
      CheckpointEvent e;
      std::copy(body.begin(), body.end(), e.record.begin());
      return InboundEvent(e);
    }
    default:  // Hello (only valid first, where the reader checks it) and unknown types
      return std::nullopt;
  }
}

Bytes encode_sync_reply(std::span<const StoredBlock> blocks) {
  PB_CHECK(!blocks.empty(), "a sync reply needs at least one block");
  Bytes out;
  auto n = be32_bytes(static_cast<uint32_t>(blocks.size()));
  out.insert(out.end(), n.begin(), n.end());
  auto put_message = [&out](const Message& m) {
    auto len = be32_bytes(static_cast<uint32_t>(encoded_message_size(m)));
    out.insert(out.end(), len.begin(), len.end());
    encode_message_to(m, out);
  };
  // The signature is only a filler: decode_sync_reply keeps the block and drops the rest of the
  // Proposal.
  for (const auto& sb : blocks) put_message(Message(Proposal{sb.block, Sig64{}}));
  const auto& last = blocks.back();
  if (!last.certificate) {
    out.push_back(0);
    return out;
  }
  out.push_back(1);
  const Certificate& cert = *last.certificate;
  // This count goes out before the messages, so certificate_messages must yield one message per
  // vote and final.
  auto count = be32_bytes(static_cast<uint32_t>(cert.votes.size() + cert.finals.size()));
  out.insert(out.end(), count.begin(), count.end());
  for (const auto& m : certificate_messages(cert, block_hash(last.block))) put_message(m);
  return out;
}

}  // namespace pb
