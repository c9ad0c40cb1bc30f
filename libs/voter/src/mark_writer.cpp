/*
 * Writes the newest posted height and hash to a file on a background thread, spacing the writes by
 * a gap. post overwrites one pending pair under mutex_, and run takes it out and writes it
 * unlocked, so posting does not wait for the disk. flush and the destructor cut the gap short.
 */
#include "voter/mark_writer.hpp"

#include "voter/state_files.hpp"

namespace pb {

MarkWriter::MarkWriter(std::string path, std::chrono::milliseconds gap) : path_(std::move(path)), gap_(gap) {
  thread_ = std::thread([this] { run(); });
}

MarkWriter::~MarkWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void MarkWriter::post(uint64_t height, const Hash32& hash) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::make_pair(height, hash);
  }
  wake_.notify_one();
}

void MarkWriter::flush() {
  std::unique_lock lock(mutex_);
  flushing_ = true;
  wake_.notify_one();
  written_.wait(lock, [&] { return !pending_ && !writing_; });
  flushing_ = false;
}

void MarkWriter::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  Clock::time_point next_write = Clock::now();
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || stopping_; });
    // Marks posted within the gap replace one another; a stop or a flush writes the newest at once.
    wake_.wait_until(lock, next_write, [&] { return stopping_ || flushing_; });
    if (!pending_) return;  // stopping, with everything written
    const auto [height, hash] = *pending_;
    pending_.reset();
    // Set while the pair is out of pending_ but not yet in the file; without it flush would return
    // before the write ends.
    writing_ = true;
    lock.unlock();
    write_delivered_file(path_, height, hash);
    lock.lock();
    writing_ = false;
    next_write = Clock::now() + gap_;
    written_.notify_all();
  }
}

}  // namespace pb
