#include "voter/mark_writer.hpp"

#include "voter/state_files.hpp"

namespace pb {

MarkWriter::MarkWriter(std::string path) : path_(std::move(path)) {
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
  written_.wait(lock, [&] { return !pending_ && !writing_; });
}

void MarkWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || stopping_; });
    if (!pending_) return;  // stopping, with everything written
    const auto [height, hash] = *pending_;
    pending_.reset();
    writing_ = true;
    lock.unlock();
    write_delivered_file(path_, height, hash);
    lock.lock();
    writing_ = false;
    written_.notify_all();
  }
}

}  // namespace pb
