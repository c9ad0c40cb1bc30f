#include "ledgerd/rpc/block_texts.hpp"

namespace pb {

BlockTexts::BlockTexts(std::shared_ptr<RpcMemoryBudget> budget, size_t max_entries, size_t max_bytes)
    : budget_(std::move(budget)), max_entries_(max_entries), max_bytes_(max_bytes) {}

BlockTexts::Built BlockTexts::get(int64_t height, BlockTextKind kind, Clock::time_point deadline,
                                  const Builder& build) {
  const Key key{height, kind};
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (auto it = entries_.find(key); it != entries_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second.use);
        return std::optional(it->second.text);
      }
      if (!building_.contains(key)) break;
      if (!built_.wait_until(lock, deadline, [&] { return !building_.contains(key); })) {
        return fail("server busy");
      }
    }
    building_.insert(key);
  }
  Built made = [&]() -> Built {
    try {
      return build();
    } catch (...) {
      std::lock_guard lock(mutex_);
      building_.erase(key);
      built_.notify_all();
      throw;
    }
  }();
  std::lock_guard lock(mutex_);
  building_.erase(key);
  if (made && *made) keep(key, **made);
  built_.notify_all();
  return made;
}

void BlockTexts::keep(const Key& key, std::shared_ptr<const SharedText> text) {
  const size_t size = text->text.size();
  if (size > max_bytes_ || max_entries_ == 0) return;
  while (!lru_.empty() && (entries_.size() >= max_entries_ || bytes_ + size > max_bytes_)) {
    auto it = entries_.find(lru_.back());
    bytes_ -= it->second.text->text.size();
    entries_.erase(it);
    lru_.pop_back();
  }
  lru_.push_front(key);
  entries_.emplace(key, Entry{std::move(text), lru_.begin()});
  bytes_ += size;
}

size_t BlockTexts::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

size_t BlockTexts::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace pb
