#pragma once
// The run loop's view of its peer senders: for each voter id the queue of that voter's sender
// thread, or none (the voter itself). Offers never wait: a full queue loses the frame for that
// voter (the protocol's re-sending, block requests and sync repair it), and a queue whose thread
// has ended stops the process, since that voter would never hear from us again.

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
};

// The sending end of a peer sender thread's channel.
class ChannelQueue final : public FrameQueue {
 public:
  explicit ChannelQueue(Sender<Frame> sender) : sender_(std::move(sender)) {}
  TrySend offer(const Frame& frame) override { return sender_.try_send(frame); }

 private:
  Sender<Frame> sender_;
};

class SenderList {
 public:
  // Entries indexed by voter id; a null entry is a voter without a sender.
  std::vector<std::shared_ptr<FrameQueue>> queues;

  // The number of entries: the voter count the run loop uses for its bounds and turns.
  size_t size() const { return queues.size(); }
  bool has(size_t voter) const { return voter < queues.size() && queues[voter] != nullptr; }

  // Offers the frame to the voter's queue when it has one. A queue whose sender thread has ended
  // stops the process with "a sender thread stopped".
  void send_to(size_t voter, const Frame& frame) const;
  // The same for every voter that has a queue, in voter-id order.
  void send_all(const Frame& frame) const;
};

}  // namespace pb
