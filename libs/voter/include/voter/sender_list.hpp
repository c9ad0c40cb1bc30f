#pragma once
// The run loop's view of its peer senders: for each voter id the queue of that voter's sender
// thread, or none (the voter itself). Offers never wait: a full queue loses the frame for that
// voter (the protocol's re-sending, block requests and sync repair it), and a queue whose thread
// has ended stops the process, since that voter would never hear from us again.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/channel.hpp"
#include "voter/frames.hpp"

namespace pb {

// Where the frames for one voter go.
class FrameQueue {
 public:
  virtual ~FrameQueue() = default;
  // Queues the frame without waiting.
  virtual TrySend offer(const Frame& frame) = 0;
  // The bytes of the frames waiting, or 0 for a queue that does not count them.
  virtual size_t queued_bytes() const { return 0; }
};

// The bytes of the frames waiting in one sender's queue, shared by its producers and its thread:
// a frame is refused (like one offered to a full queue) when it would take the count past the
// limit, and its bytes are given back once the thread has written or dropped it. A frame shared
// between queues counts in each, since each may hold it alone.
class QueuedBytes {
 public:
  explicit QueuedBytes(size_t limit) : limit_(limit) {}
  bool take(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// The sending end of a peer sender thread's channel, bounded in frames by the channel and, when
// given, in bytes by `bytes` (which the thread gives back).
class ChannelQueue final : public FrameQueue {
 public:
  explicit ChannelQueue(Sender<Frame> sender, std::shared_ptr<QueuedBytes> bytes = nullptr)
      : sender_(std::move(sender)), bytes_(std::move(bytes)) {}
  TrySend offer(const Frame& frame) override {
    if (bytes_ && !bytes_->take(frame->size())) return sender_.connected() ? TrySend::full : TrySend::disconnected;
    TrySend r = sender_.try_send(frame);
    if (r != TrySend::sent && bytes_) bytes_->give(frame->size());
    return r;
  }
  size_t queued_bytes() const override { return bytes_ ? bytes_->used() : 0; }

 private:
  Sender<Frame> sender_;
  std::shared_ptr<QueuedBytes> bytes_;
};

class SenderList {
 public:
  // Entries indexed by voter id; a null entry is a voter without a sender.
  std::vector<std::shared_ptr<FrameQueue>> queues;

  // The number of entries: the voter count the run loop uses for its bounds and turns.
  size_t size() const { return queues.size(); }
  bool has(size_t voter) const { return voter < queues.size() && queues[voter] != nullptr; }
  // The bytes waiting in the voter's queue (0 without one).
  size_t queued_bytes(size_t voter) const { return has(voter) ? queues[voter]->queued_bytes() : 0; }

  // Offers the frame to the voter's queue when it has one. A queue whose sender thread has ended
  // stops the process with "a sender thread stopped".
  void send_to(size_t voter, const Frame& frame) const;
  // The same for every voter that has a queue, in voter-id order.
  void send_all(const Frame& frame) const;
};

}  // namespace pb
