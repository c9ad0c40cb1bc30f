#pragma once
// Sets and maps keyed by 32-byte digests (transaction ids, message hashes, block hashes). The keys
// are hash outputs, so their first eight bytes are spread well; they are mixed with a random key of
// the process before they pick a bucket, because a peer can grind transactions or blocks until
// their digests share low bits and so pile them into one bucket.

#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/bytes.hpp"

namespace pb {

// A random key fixed for the life of the process, mixed into every digest table's slot choice.
uint64_t flat_digest_key();

struct DigestHasher {
  uint64_t key = flat_digest_key();
  size_t operator()(const Hash32& h) const noexcept {
    uint64_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return static_cast<size_t>((v ^ key) * 0x9E3779B97F4A7C15ull);
  }
};

using DigestSet = std::unordered_set<Hash32, DigestHasher>;
template <class V>
using DigestMap = std::unordered_map<Hash32, V, DigestHasher>;

// A map from digests to small values held in one array (open addressing, linear probing), for the
// per-transaction paths: a lookup reads one or two neighbouring slots instead of chasing nodes
// scattered through the heap, which costs far more than the comparison. The slot comes from the
// key's first eight bytes mixed with a per-process random key, so ids that a sender picked cannot
// be aimed at one run of slots. Erasing shifts the entries behind back, so no tombstones build up.
// Pointers to values stay valid only until the next insertion or erasure.
template <class V>
class FlatDigestMap {
 public:
  // A key's home slot is the top bits of (its first eight bytes XOR mix_key) times kMultiplier.
  static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

  FlatDigestMap() : FlatDigestMap(flat_digest_key()) {}
  explicit FlatDigestMap(uint64_t mix_key) : key_(mix_key) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* find(const Hash32& key) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (!used_[i]) return nullptr;
      if (slots_[i].key == key) return &slots_[i].value;
    }
  }
  const V* find(const Hash32& key) const { return const_cast<FlatDigestMap*>(this)->find(key); }
  bool contains(const Hash32& key) const { return find(key) != nullptr; }

  // The value of key, inserted value-initialised when absent; second is true when it was inserted.
  std::pair<V*, bool> try_emplace(const Hash32& key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = home(key);
    for (; used_[i]; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return {&slots_[i].value, false};
    }
    used_[i] = 1;
    slots_[i] = Slot{key, V{}};
    ++size_;
    return {&slots_[i].value, true};
  }

  bool erase(const Hash32& key) {
    if (size_ == 0) return false;
    size_t hole = home(key);
    for (;; hole = (hole + 1) & mask_) {
      if (!used_[hole]) return false;
      if (slots_[hole].key == key) break;
    }
    // Move back every later entry of the run whose home does not lie between the hole and it.
    for (size_t j = (hole + 1) & mask_; used_[j]; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].key);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      slots_[hole] = std::move(slots_[j]);
      hole = j;
    }
    used_[hole] = 0;
    slots_[hole] = Slot{};
    --size_;
    return true;
  }

  void clear() {
    slots_.clear();
    used_.clear();
    mask_ = 0;
    size_ = 0;
  }

  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (used_[i]) f(slots_[i].key, slots_[i].value);
  }

 private:
  struct Slot {
    Hash32 key{};
    V value{};
  };

  size_t home(const Hash32& key) const {
    uint64_t v;
    std::memcpy(&v, key.data(), sizeof v);
    return static_cast<size_t>(((v ^ key_) * kMultiplier) >> shift_);
  }

  void grow() {
    std::vector<Slot> old_slots = std::move(slots_);
    std::vector<uint8_t> old_used = std::move(used_);
    const size_t capacity = old_slots.empty() ? 16 : old_slots.size() * 2;
    slots_.assign(capacity, Slot{});
    used_.assign(capacity, 0);
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (size_t i = 0; i < old_slots.size(); ++i) {
      if (!old_used[i]) continue;
      size_t j = home(old_slots[i].key);
      while (used_[j]) j = (j + 1) & mask_;
      used_[j] = 1;
      slots_[j] = std::move(old_slots[i]);
    }
  }

  uint64_t key_;
  std::vector<Slot> slots_;
  std::vector<uint8_t> used_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
};

}  // namespace pb
