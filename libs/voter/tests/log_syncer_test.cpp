#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/testing/temp_dir.hpp"
#include "voter/log_syncer.hpp"

namespace pb {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A queue whose offers wait until it is opened, holding the syncer's thread inside its sending.
class GateQueue : public FrameQueue {
 public:
  TrySend offer(const Frame& frame) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    opened_.notify_all();
    opened_.wait(lock, [&] { return open_; });
    sizes_.push_back(frame->size());
    return TrySend::sent;
  }
  // Waits until the syncer's thread is inside an offer.
  void wait_entered() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return entered_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  std::vector<size_t> sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  bool entered_ = false;
  std::vector<size_t> sizes_;
};

Frame frame_of(size_t size) { return std::make_shared<const Bytes>(size, uint8_t{0x2a}); }

// While the disk (here: the peers' queues) holds the syncer up, the run loop may hand over only a
// bounded number of outboxes and of frame bytes before it waits; one larger than the whole bound
// still goes when nothing waits. Everything handed over is sent in order once the syncer moves.
TEST(LogSyncer, WhatWaitsForTheDiskIsBoundedInOutboxesAndBytes) {
  TempDir dir;
  StateLog log = open_state_log(dir.file("state.log"), {});
  auto gate = std::make_shared<GateQueue>();
  SenderList senders;
  senders.queues = {nullptr, gate};
  LogSyncer syncer(log, dir.file("state"));

  syncer.hand_over(false, 0, {frame_of(1)}, senders);
  gate->wait_entered();  // the thread holds the first outbox inside its offer

  const size_t big = kUnsyncedFrameBytes - 16;
  syncer.hand_over(false, 0, {frame_of(big)}, senders);  // nothing waits: goes at once
  auto blocked = std::async(std::launch::async, [&] { return syncer.hand_over(false, 0, {frame_of(32)}, senders); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "the bytes bound holds it";
  gate->open();
  EXPECT_EQ(blocked.get(), 3u);
  syncer.drain();
  EXPECT_EQ(syncer.sent(), 3u);
  EXPECT_EQ(gate->sizes(), (std::vector<size_t>{1, big, 32}));

  // The count bound: with the thread held again, kUnsyncedOutboxes small outboxes wait, one more
  // waits for room.
  auto gate2 = std::make_shared<GateQueue>();
  senders.queues = {nullptr, gate2};
  syncer.hand_over(false, 0, {frame_of(1)}, senders);
  gate2->wait_entered();
  for (size_t i = 0; i < kUnsyncedOutboxes; ++i) syncer.hand_over(false, 0, {frame_of(2)}, senders);
  auto one_more = std::async(std::launch::async, [&] { return syncer.hand_over(false, 0, {frame_of(3)}, senders); });
  EXPECT_EQ(one_more.wait_for(200ms), std::future_status::timeout) << "the count bound holds it";
  gate2->open();
  EXPECT_EQ(one_more.get(), 5u + kUnsyncedOutboxes);
  syncer.drain();
  EXPECT_EQ(gate2->sizes().size(), kUnsyncedOutboxes + 2);
  EXPECT_EQ(gate2->sizes().back(), 3u);
}

}  // namespace
}  // namespace pb
