/*
 * Counts bytes against a capacity without allocating anything itself. Requests above small_bytes_
 * wait in take for room; smaller ones, take_now and a growing Grant are counted at once and may
 * push the total past the capacity. Grants return bytes through a pointer to the budget, so it
 * must outlive them.
 */
#include "ledgerd/rpc/memory_budget.hpp"

#include <algorithm>

namespace pb {

RpcMemoryBudget::RpcMemoryBudget(size_t capacity, size_t small_bytes)
    : capacity_(capacity == 0 ? 1 : capacity), small_bytes_(small_bytes) {}

RpcMemoryBudget::Grant& RpcMemoryBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void RpcMemoryBudget::Grant::resize(size_t bytes) {
  if (!owner_) return;
  if (bytes < bytes_) {
    owner_->give_back(bytes_ - bytes);
  } else if (bytes > bytes_) {
    owner_->add(bytes - bytes_);
  }
  bytes_ = bytes;
}

void RpcMemoryBudget::Grant::reset() {
  if (owner_ && bytes_ > 0) owner_->give_back(bytes_);
  owner_ = nullptr;
  bytes_ = 0;
}

std::optional<RpcMemoryBudget::Grant> RpcMemoryBudget::take(size_t bytes, Clock::time_point deadline) {
  // Without this cap, a request above the capacity could never be met.
  bytes = std::min(bytes, largest_grant());
  std::unique_lock lock(mutex_);
  if (bytes > small_bytes_) {
    // With capacity 100 and 70 in use, a request for 40 waits until use falls to 60. On timeout
    // nothing has been counted.
    if (!freed_.wait_until(lock, deadline, [&] { return in_use_ + bytes <= capacity_; })) return std::nullopt;
  }
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  return Grant(this, bytes);
}

RpcMemoryBudget::Grant RpcMemoryBudget::take_now(size_t bytes) {
  add(bytes);
  return Grant(this, bytes);
}

void RpcMemoryBudget::add(size_t bytes) {
  std::lock_guard lock(mutex_);
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
}

void RpcMemoryBudget::give_back(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
    // Judged per release, so small ones do not add up; the flag stays set until take_large_release
    // clears it.
    if (bytes >= kTrimAfterBytes) large_release_ = true;
  }
  freed_.notify_all();
}

size_t RpcMemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

size_t RpcMemoryBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

bool RpcMemoryBudget::take_large_release() {
  std::lock_guard lock(mutex_);
  return std::exchange(large_release_, false);
}

}  // namespace pb
