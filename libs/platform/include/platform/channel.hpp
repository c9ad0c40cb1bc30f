#pragma once
// A bounded multi-producer, single-consumer channel between threads.
//
// make_channel(capacity) gives one Receiver and a first Sender; Senders are copied freely (each
// copy is one more producer), and one Sender may be used by several threads at once. The two ends notice each other's
// disappearance, which callers treat as behaviour: a send fails once the Receiver is gone, and a receive reports
// "disconnected" once every Sender is gone and the queue is empty. Items still queued when the Receiver goes away are
// destroyed then, not when the last Sender goes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pb {

enum class TrySend { sent, full, disconnected };
enum class RecvError { timeout, disconnected };

namespace channel_detail {

template <class T>
struct Core {
  explicit Core(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  const size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  // Waiters are counted so that the common case (nobody waiting) costs no wake-up call.
  size_t senders_waiting = 0;
  bool receiver_waiting = false;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // A sender of no channel: every send fails as disconnected.
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Queues the item, waiting while the queue is full. False (the item dropped) when the Receiver
  // is gone, before or during the wait.
  bool send(T item) const {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    while (core_->receiver_alive && core_->items.size() >= core_->capacity) {
      ++core_->senders_waiting;
      core_->writable.wait(lock);
      --core_->senders_waiting;
    }
    if (!core_->receiver_alive) return false;
    push(lock, std::move(item));
    return true;
  }

  // Queues the item only if there is room now; never waits. On full or disconnected the item is
  // dropped.
  TrySend try_send(T item) const {
    if (!core_) return TrySend::disconnected;
    std::unique_lock lock(core_->mutex);
    if (!core_->receiver_alive) return TrySend::disconnected;
    if (core_->items.size() >= core_->capacity) return TrySend::full;
    push(lock, std::move(item));
    return TrySend::sent;
  }

  // False once the Receiver is gone (or for a default-constructed Sender).
  bool connected() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}

  void push(std::unique_lock<std::mutex>& lock, T&& item) const {
    core_->items.push_back(std::move(item));
    bool wake = core_->receiver_waiting;
    lock.unlock();
    if (wake) core_->readable.notify_one();
  }

  void drop() {
    if (!core_) return;
    bool wake;
    {
      std::lock_guard lock(core_->mutex);
      wake = --core_->senders == 0 && core_->receiver_waiting;
    }
    if (wake) core_->readable.notify_one();
    core_.reset();
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next item, waiting as long as it takes; empty once every Sender is gone and the queue is
  // drained.
  std::optional<T> recv() {
    auto r = wait_until(std::nullopt);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // The next item, waiting at most the given time.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }
  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    return wait_until(deadline);
  }

  // The next item if one is queued now.
  std::expected<T, RecvError> try_recv() {
    if (!core_) return std::unexpected(RecvError::disconnected);
    std::unique_lock lock(core_->mutex);
    if (core_->items.empty())
      return std::unexpected(core_->senders == 0 ? RecvError::disconnected : RecvError::timeout);
    return pop(lock);
  }

  // Items queued now.
  size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}

  std::expected<T, RecvError> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!core_) return std::unexpected(RecvError::disconnected);
    std::unique_lock lock(core_->mutex);
    while (core_->items.empty()) {
      if (core_->senders == 0) return std::unexpected(RecvError::disconnected);
      core_->receiver_waiting = true;
      bool timed_out = false;
      if (deadline)
        timed_out = core_->readable.wait_until(lock, *deadline) == std::cv_status::timeout;
      else
        core_->readable.wait(lock);
      core_->receiver_waiting = false;
      if (timed_out && core_->items.empty())
        return std::unexpected(core_->senders == 0 ? RecvError::disconnected : RecvError::timeout);
    }
    return pop(lock);
  }

  T pop(std::unique_lock<std::mutex>& lock) {
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    bool wake = core_->senders_waiting > 0;
    lock.unlock();
    if (wake) core_->writable.notify_one();
    return item;
  }

  void drop() {
    if (!core_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      left.swap(core_->items);
    }
    core_->writable.notify_all();
    core_.reset();
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

// A channel that holds at most capacity items (capacity at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto core = std::make_shared<channel_detail::Core<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace pb
