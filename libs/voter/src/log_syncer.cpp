/*
 * Forces the log to disk on a background thread and sends an outbox's frames only after that.
 * hand_over numbers outboxes and queues them, run takes all that wait as one batch, and sent
 * returns the number of the newest outbox whose batch is done. Log bytes must be written to the
 * file before hand_over, since the flush covers only what is already there. mutex_ guards the
 * queue and counters; changed_ signals new work, free room and progress alike.
 */
#include "voter/log_syncer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/console.hpp"

namespace pb {

LogSyncer::LogSyncer(const StateLog& log, std::string mark_path) : log_(log), mark_path_(std::move(mark_path)) {
  thread_ = std::thread([this] { run(); });
}

LogSyncer::~LogSyncer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

uint64_t LogSyncer::hand_over(bool sync, uint64_t mark, std::vector<Frame> frames, const SenderList& senders) {
  size_t bytes = 0;
  for (const Frame& f : frames) bytes += f->size();
  std::unique_lock lock(mutex_);
  // An empty queue takes an outbox of any size; otherwise one above the byte limit would wait
  // forever. The byte check runs before the subtraction, which therefore cannot wrap.
  changed_.wait(lock, [&] {
    return waiting_.empty() || (waiting_.size() < kUnsyncedOutboxes && waiting_bytes_ < kUnsyncedFrameBytes &&
                                bytes <= kUnsyncedFrameBytes - waiting_bytes_);
  });
  const uint64_t number = ++handed_;
  waiting_bytes_ += bytes;
  waiting_.push_back(Outbox{number, sync, mark, std::move(frames), senders.queues});
  changed_.notify_all();
  return number;
}

uint64_t LogSyncer::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void LogSyncer::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sent_ == handed_; });
}

void LogSyncer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, with everything sent
    // One flush covers every outbox written before it, however many waited.
    std::deque<Outbox> batch;
    batch.swap(waiting_);
    waiting_bytes_ = 0;
    changed_.notify_all();
    lock.unlock();
    const bool sync = std::any_of(batch.begin(), batch.end(), [](const Outbox& o) { return o.sync; });
    uint64_t mark = 0;
    for (const Outbox& o : batch) mark = std::max(mark, o.mark);
    {
      // The mark and the log are two files forced to disk: written side by side, the two waits
      // overlap instead of adding up.
      std::jthread marker;
      // marker joins as this scope closes, so the mark is written before any frame leaves.
      if (mark != 0) marker = write_number_beside(mark_path_, mark);
      if (sync) {
        if (auto synced = log_.file.sync(); !synced)
          voter_fatal(fmt::format("writing {}: {}", log_.path, synced.error().text()));
      }
    }
    for (Outbox& o : batch) {
      const SenderList senders{std::move(o.queues)};
      for (const Frame& frame : o.frames) senders.send_all(frame);
    }
    lock.lock();
    sent_ = batch.back().number;
    changed_.notify_all();
  }
}

}  // namespace pb
