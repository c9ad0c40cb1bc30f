#pragma once
// A mutex that remembers a holder's failure. A holder that fails while holding it (an exception
// unwinding through its guard, or an explicit mark_failed() after a half-done change) leaves the
// mutex unusable: every later lock() fails with the mutex's message, so no one goes on working
// with a connection or state that may be half-changed. The bank lock ("bank lock unavailable")
// guards the write connection; the read lock guards the read-only one.

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace pb {

class PoisonMutex {
 public:
  explicit PoisonMutex(std::string unavailable_message) : message_(std::move(unavailable_message)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->failed_ = true;
      owner_->mutex_.unlock();
    }
    // The holder is giving up with its work half done: the lock stays unusable.
    void mark_failed() { owner_->failed_ = true; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  // Waits for the mutex; fails with the message when an earlier holder failed.
  Result<Guard> lock() {
    mutex_.lock();
    if (failed_) {
      mutex_.unlock();
      return fail(message_);
    }
    return Guard(*this);
  }

  bool failed() const { return failed_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> failed_ = false;
  std::string message_;
};

inline constexpr std::string_view kBankLockUnavailable = "bank lock unavailable";

}  // namespace pb
