#include "voter/reply_gate.hpp"

namespace pb {

bool ReplyGate::allow(uint16_t voter, const Hash32& hash, uint64_t now_ms) {
  while (!order_.empty() && now_ms - std::get<0>(order_.front()) >= kReplyGapMs) {
    const auto& [at, v, h] = order_.front();
    auto it = last_.find({v, h});
    if (it != last_.end() && it->second == at) last_.erase(it);
    order_.pop_front();
  }
  const auto key = std::make_pair(voter, hash);
  if (last_.contains(key) || last_.size() >= kReplyGateEntries) return false;
  last_.emplace(key, now_ms);
  order_.emplace_back(now_ms, voter, hash);
  return true;
}

}  // namespace pb
