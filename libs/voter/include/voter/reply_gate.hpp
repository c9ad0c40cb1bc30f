#pragma once
// Replies to block requests are the one place where a small request (34 bytes) makes the voter
// queue a large frame (up to 8 MiB), and the voter id a request names is not authenticated. The
// gate lets the same block go to the same voter at most once per retry gap, the time an honest
// requester waits before asking again, so a flood of requests costs one reply per gap per block.
// Main thread only.

#include <cstdint>
#include <deque>
#include <map>
#include <tuple>
#include <utility>

#include "common/bytes.hpp"

namespace pb {

// The requester's own retry gap for a missing block.
inline constexpr uint64_t kReplyGapMs = 200;
// Replies remembered at once (each was sent in the last gap); past this many no more are sent
// until older ones expire. A requester asks for one block at a time, so this is far above what a
// committee needs, and each entry costs about 100 bytes.
inline constexpr size_t kReplyGateEntries = 8192;

class ReplyGate {
 public:
  // True, and remembered, when `voter` was not sent the block `hash` within the last kReplyGapMs
  // (now_ms is monotonic) and the gate has room; false otherwise.
  bool allow(uint16_t voter, const Hash32& hash, uint64_t now_ms);
  size_t size() const { return last_.size(); }

 private:
  std::map<std::pair<uint16_t, Hash32>, uint64_t> last_;
  std::deque<std::tuple<uint64_t, uint16_t, Hash32>> order_;  // in time order, for expiry
};

}  // namespace pb
