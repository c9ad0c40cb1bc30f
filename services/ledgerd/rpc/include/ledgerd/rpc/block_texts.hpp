#pragma once
// Stored blocks encoded once and shared. A stored block never changes once committed, so the text
// of its `block` and `block_results` results, and of its `owned_block` object around the
// "certified_at" value (which may still change), is made once and kept; the replies of every
// request for it refer to that one text instead of each reading, parsing and writing the block
// (about 165 ms and 50 MB for a block near the 8 MiB limit). While one request builds a text, the
// others asking for the same one wait for it rather than build their own.
//
// Bounds: at most kBlockTextEntries texts and kBlockTextBytes bytes are kept; beyond either the
// least recently used goes (replies still being written keep theirs alive until they are done). A
// text larger than the byte bound is not kept. Every text holds a grant of the request memory
// budget for its bytes, and a build takes a grant for what it will hold (kBlockBuildGrantBytes, or a
// quarter of the budget if that is less, until the row's size is known, then four times the row)
// before it reads, waiting for room as any request does. The kept bytes should stay within a
// quarter of the budget, so that kept texts never stop a request from finding room.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/result.hpp"
#include "ledgerd/rpc/memory_budget.hpp"
#include "ledgerd/rpc/reply.hpp"

namespace pb {

inline constexpr size_t kBlockTextEntries = 256;
inline constexpr size_t kBlockTextBytes = 64u << 20;
inline constexpr size_t kBlockBuildGrantBytes = 48u << 20;

enum class BlockTextKind : uint8_t { OwnedBlock, Block, BlockResults };

class BlockTexts {
 public:
  using Clock = std::chrono::steady_clock;
  // The text of one block: none when there is no block at that height (not kept, as the block
  // may still come).
  using Built = Result<std::optional<std::shared_ptr<const SharedText>>>;
  using Builder = std::function<Built()>;

  BlockTexts(std::shared_ptr<RpcMemoryBudget> budget, size_t max_entries = kBlockTextEntries,
             size_t max_bytes = kBlockTextBytes);

  // The kept text, or the one `build` makes (run by one caller at a time per key, with no lock of
  // this cache held). A caller that waits for another's build past `deadline` gets the error
  // "server busy".
  Built get(int64_t height, BlockTextKind kind, Clock::time_point deadline, const Builder& build);

  const std::shared_ptr<RpcMemoryBudget>& budget() const { return budget_; }
  size_t entries() const;
  size_t bytes() const;

 private:
  using Key = std::pair<int64_t, BlockTextKind>;
  struct Entry {
    std::shared_ptr<const SharedText> text;
    std::list<Key>::iterator use;
  };
  void keep(const Key& key, std::shared_ptr<const SharedText> text);

  const std::shared_ptr<RpcMemoryBudget> budget_;
  const size_t max_entries_, max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable built_;
  std::map<Key, Entry> entries_;
  std::list<Key> lru_;  // most recent first
  std::set<Key> building_;
  size_t bytes_ = 0;
};

}  // namespace pb
