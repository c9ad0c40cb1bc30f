#include "voter/sender_list.hpp"

#include "platform/console.hpp"

namespace pb {
namespace {

void offer(FrameQueue& queue, const Frame& frame) {
  if (queue.offer(frame) == TrySend::disconnected) voter_fatal("a sender thread stopped");
}

}  // namespace

void SenderList::send_to(size_t voter, const Frame& frame) const {
  if (has(voter)) offer(*queues[voter], frame);
}

void SenderList::send_all(const Frame& frame) const {
  for (const auto& queue : queues)
    if (queue) offer(*queue, frame);
}

}  // namespace pb
