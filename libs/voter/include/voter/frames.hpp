#pragma once
// Voter wire frames: a 4-byte big-endian length (1 + body length, at most 8 MiB), a type byte and
// the body. Connections carry frames one way: a voter writes only on connections it opened and
// reads only from connections it accepted, and every connection starts with a Hello.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "platform/net.hpp"
#include "voter/events.hpp"
#include "voter/host.hpp"

namespace pb {

enum class FrameType : uint8_t {
  Message = 0,       // one encoded agreement message
  BlockRequest = 1,  // voter u16, block hash (34 bytes)
  BlockReply = 2,    // one encoded Proposal
  Transaction = 3,   // raw transaction bytes, 0 to 81,920
  Hello = 4,         // the sender's 32-byte chain id
  SyncRequest = 5,   // voter u16, delivered height u64 (10 bytes)
  SyncReply = 6,     // blocks and the last one's certificate (encode_sync_reply)
  Checkpoint = 7,    // one 202-byte checkpoint record
};

inline constexpr uint32_t MAX_FRAME_LEN = 8'388'608;
inline constexpr size_t MAX_TX_LEN = 81'920;
inline constexpr uint32_t MAX_SYNC_BLOCKS = 256;
inline constexpr uint32_t MAX_CERT_MESSAGES = 1024;

// A frame in memory: the type byte followed by the body, without the length. Built once and
// shared read-only by every queue it is put into.
using Frame = std::shared_ptr<const Bytes>;

Frame make_frame(FrameType type, ByteView body);
// The Hello frame of a chain.
Frame make_hello(const Hash32& chain_id);

// Writes the length and the frame in one gathered write, so the frame leaves at once. False when
// any of it could not be written (the connection is then unusable).
bool write_frame(TcpStream& stream, ByteView frame);
// The same for several frames, in order, in one gathered write: at most half the pieces a write
// takes (a length and a frame each).
inline constexpr size_t kMaxFramesPerWrite = TcpStream::kMaxWritePieces / 2;
bool write_frames(TcpStream& stream, std::span<const Frame> frames);

// The next frame (type byte and body, possibly empty), or none when the length is above
// MAX_FRAME_LEN or the stream ends or fails before the frame is complete. Memory grows with the
// bytes that actually arrive, so a peer that announces 8 MiB and stalls holds little.
std::optional<Bytes> read_frame(StreamReader& reader);

// The event of a frame after the hello, or none when the frame is invalid: empty, a type above 7,
// a Hello, or a body that fails its type's checks.
std::optional<InboundEvent> decode_frame(ByteView frame);

// The SyncReply body for a non-empty list of stored blocks, oldest first: each block as an
// encoded Proposal with a zero signature, then the last block's certificate (if any) as encoded
// Votes and Finals. Does not bound the size.
Bytes encode_sync_reply(std::span<const StoredBlock> blocks);

}  // namespace pb
