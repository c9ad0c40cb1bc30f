#pragma once
// One process-wide cap on the memory that JSON-RPC requests hold at once: each request's body and
// parsed form, the reply while it is being written, and the encoded block texts that replies share
// (block_texts.hpp). Without it 256 connections could each hold a 1 MiB body parsed into about a
// hundred times its size, or a 17 MB block reply that the client never reads.
//
// A grant is taken before the memory is, for the bytes it will really take (an upper bound where
// the exact figure is not known yet, made exact as soon as it is), and given back when the memory
// is freed. At the bound: a grant that does not fit waits until enough is given back or its
// request's deadline passes (the connection is then closed without a reply); a grant larger than
// half the budget is cut to that half, so it fits beside the kept block texts (at most a quarter)
// once the other requests are done. Grants of at most `small_bytes`
// never wait (they are still counted): ordinary requests and replies of a few kilobytes, `status`
// among them, are answered whatever large ones are doing. With at most 256 connections those can
// exceed the budget by at most 256 x 2 x small_bytes (64 MiB with the defaults).
//
// Each request waits for at most one grant at a time and holds no other waiting grant while it
// does, except a grant already cut to its reply's private part; a deadline ends every wait, so no
// set of requests can hold the budget for longer than their deadline.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace pb {

inline constexpr size_t kRpcMemoryBudgetBytes = 256u << 20;
inline constexpr size_t kRpcSmallGrantBytes = 128u << 10;

class RpcMemoryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RpcMemoryBudget(size_t capacity = kRpcMemoryBudgetBytes, size_t small_bytes = kRpcSmallGrantBytes);
  RpcMemoryBudget(const RpcMemoryBudget&) = delete;
  RpcMemoryBudget& operator=(const RpcMemoryBudget&) = delete;

  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    ~Grant() { reset(); }

    size_t bytes() const { return bytes_; }
    // Sets the grant to `bytes` without waiting: less gives the rest back; more is counted at once
    // (for memory that already exists and is bounded elsewhere).
    void resize(size_t bytes);
    void reset();

   private:
    friend class RpcMemoryBudget;
    Grant(RpcMemoryBudget* owner, size_t bytes) : owner_(owner), bytes_(bytes) {}
    RpcMemoryBudget* owner_ = nullptr;
    size_t bytes_ = 0;
  };

  // Waits until `bytes` (cut to largest_grant()) fit, or until `deadline`: none then.
  std::optional<Grant> take(size_t bytes, Clock::time_point deadline);
  // Counted without waiting: for memory bounded elsewhere.
  Grant take_now(size_t bytes);

  size_t capacity() const { return capacity_; }
  size_t largest_grant() const { return capacity_ / 2 > 0 ? capacity_ / 2 : 1; }
  size_t in_use() const;
  // The most that was ever held at once.
  size_t peak() const;
  // Whether a grant of at least kTrimAfterBytes was given back since the last call (and clears it):
  // the sign that freed request memory is worth handing back to the system.
  bool take_large_release();

  static constexpr size_t kTrimAfterBytes = 1u << 20;

 private:
  void add(size_t bytes);
  void give_back(size_t bytes);

  const size_t capacity_;
  const size_t small_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  size_t in_use_ = 0;
  size_t peak_ = 0;
  bool large_release_ = false;
};

}  // namespace pb
