#pragma once
// A cap on the request bytes that connection threads handle at once. A parsed request takes up to
// about a hundred times its body's size in memory (a body that is one long array of small numbers
// is the worst case: each value becomes a node of about a hundred bytes), so 256 connections with
// 1 MiB bodies could otherwise hold tens of gigabytes together. Each dispatch holds a grant of its
// body's size until its reply is built; a thread whose grant does not fit waits until enough is
// given back. Ordinary requests of a few hundred bytes never notice it.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pb {

// What all connection threads of the process may hold at once: about 800 MB of parsed trees at
// worst, and room for eight bodies of the largest size.
inline constexpr size_t kRpcBodyBudgetBytes = 8u << 20;

class BodyBudget {
 public:
  explicit BodyBudget(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  class Grant {
   public:
    Grant(Grant&& other) noexcept : owner_(other.owner_), bytes_(other.bytes_) { other.owner_ = nullptr; }
    Grant& operator=(Grant&&) = delete;
    ~Grant() {
      if (owner_) owner_->give_back(bytes_);
    }

   private:
    friend class BodyBudget;
    Grant(BodyBudget* owner, size_t bytes) : owner_(owner), bytes_(bytes) {}
    BodyBudget* owner_;
    size_t bytes_;
  };

  // Waits until `bytes` fit (a request larger than the whole budget waits until it is alone).
  Grant take(size_t bytes) {
    if (bytes > capacity_) bytes = capacity_;
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return in_use_ + bytes <= capacity_; });
    in_use_ += bytes;
    return Grant(this, bytes);
  }

  size_t in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
  }

 private:
  void give_back(size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      in_use_ -= bytes;
    }
    freed_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  size_t in_use_ = 0;
};

}  // namespace pb
