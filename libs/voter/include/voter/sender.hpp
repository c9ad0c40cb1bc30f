#pragma once
// The outbound side: one sender thread per remote voter owns the connection to it, opens it on
// demand (at most one attempt per 200 ms, and only when a frame is waiting), introduces itself with
// the Hello frame and writes the frames queued for that voter. Delivery is best effort: a frame
// that cannot be written at once is dropped, never retried; the agreement protocol repairs losses.
// Producers never wait: a full queue drops the frame for that voter.
//
// The ledger service's mirror senders are the same threads with the mirror flag: they announce
// every (re)connection on standard error and carry the transactions its JSON-RPC server relays.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/channel.hpp"
#include "voter/frames.hpp"
#include "voter/sender_list.hpp"

namespace pb {

inline constexpr size_t kSenderQueueCapacity = 4096;
// The bytes a run loop's sender queue may hold besides its 4,096 frames: eight frames of the
// largest size. Agreement messages are small and a proposal is one frame per peer, so an honest
// committee stays far below it; without it 4,096 block replies could hold 32 GiB.
inline constexpr size_t kSenderQueueBytes = 64ull << 20;
// A mirror sender's queue: at most 65,536 frames and 32 MiB of them (each counted at its size); a
// transaction offered at either bound is dropped for that voter, the queued ones stay. The JSON-RPC
// server relays what clients submit, far slower than a voter link drains, so an honest queue holds
// a few frames; 32 MiB is 400 transactions of the largest size, where 65,536 of them held 5 GiB.
inline constexpr size_t kMirrorQueueCapacity = 65536;
inline constexpr size_t kMirrorQueueBytes = 32ull << 20;
// The least time between two connection attempts of one sender.
inline constexpr std::chrono::milliseconds kReconnectGap{200};
// How long one connection attempt to one resolved address may take. The kernel's own bound is
// minutes, during which the sender would hold every frame for its voter; 3 s leaves room for one
// lost handshake packet (retransmitted after 1 s) on a slow link.
inline constexpr std::chrono::milliseconds kConnectTimeout{3000};

// A sender writes what is queued in batches of at most this many frames and, past the first
// frame, this many bytes; a mirror sender waits up to kMirrorGather after a batch's first frame
// for more. Relayed transactions go on to a proposal that gathers for far longer, so the wait
// costs them nothing that shows, while a busy JSON-RPC server sends one segment per few
// transactions instead of one per transaction to every voter.
inline constexpr size_t kSenderBatchFrames = 32;
inline constexpr size_t kSenderBatchBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kMirrorGather{2};

struct SenderOptions {
  std::chrono::milliseconds reconnect_gap = kReconnectGap;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds mirror_gather = kMirrorGather;
};

// Counters of one sender thread, for monitoring and tests.
struct SenderStats {
  std::atomic<uint64_t> frames_handled{0};  // frames taken off the queue and written or dropped
  std::atomic<uint64_t> frames_written{0};
  std::atomic<uint64_t> attempts{0};     // connection attempts (each resolves the address anew)
  std::atomic<uint64_t> connections{0};  // attempts that ended with the Hello written
};

// The body of a sender thread. Returns when every Sender of its queue is gone (closing its
// connection). When `bytes` is given, each frame's size is given back to it once handled.
void peer_sender(Receiver<Frame> queue, std::string address, Frame hello, bool mirror, SenderOptions options,
                 std::shared_ptr<SenderStats> stats, std::shared_ptr<QueuedBytes> bytes = nullptr);

// Starts a detached peer_sender with the Hello of chain_id. A thread that cannot be started ends
// the process through voter_fatal with "failed to spawn thread: {reason}".
std::shared_ptr<SenderStats> spawn_peer_sender(std::string address, Receiver<Frame> queue, bool mirror,
                                               const Hash32& chain_id, SenderOptions options = {},
                                               std::shared_ptr<QueuedBytes> bytes = nullptr);

// A run loop's queue to one voter: a channel of kSenderQueueCapacity frames and kSenderQueueBytes
// bytes, with its sender thread started.
std::shared_ptr<FrameQueue> spawn_peer_queue(std::string address, const Hash32& chain_id);

// The sending end of one mirror sender's queue, bounded in frames by its channel and, when `bytes`
// is given, in bytes (the sender thread gives each frame's bytes back once handled).
struct MirrorQueue {
  Sender<Frame> frames;
  std::shared_ptr<QueuedBytes> bytes;
  // Queues the frame without waiting; full when either bound would be passed.
  TrySend offer(const Frame& frame) const;
};

// One mirror sender per voter address (in peers-file order, the ledger's own voter included), each
// with a queue of 65,536 frames and 32 MiB; the sending ends in the same order.
std::vector<MirrorQueue> spawn_mirror_senders(const std::vector<std::string>& addresses, const Hash32& chain_id);

// Queues one transaction frame, built once, to every mirror sender without waiting; a full or
// closed queue drops it for that voter, silently. A transaction above 81,920 bytes is not sent.
void broadcast_transaction(const std::vector<MirrorQueue>& mirrors, ByteView tx);

}  // namespace pb
