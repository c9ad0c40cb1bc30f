#include "ledgerd/v1/rows.hpp"

#include "ledgerd/v1/authority.hpp"

namespace pb {

Result<std::optional<AccountState>> SqlRows::account(const Key32& id) { return load_account(conn_, id); }

Status SqlRows::store(const Key32& id, const AccountState& state) {
  return store_account(conn_, id, state.balance, state.nonce);
}

Result<uint64_t> SqlRows::lane_next(const Key32& account, uint16_t lane) { return pb::lane_next(conn_, account, lane); }

Status SqlRows::set_lane_next(const Key32& account, uint16_t lane, uint64_t next) {
  return store_lane_next(conn_, account, lane, next);
}

Result<bool> SqlRows::own_key_removed(const Key32& account) { return pb::own_key_removed(conn_, account); }

Result<bool> CachedRows::own_key_removed(const Key32& account) {
  if (auto it = removed_.find(account); it != removed_.end()) return it->second;
  const bool removed = PB_TRY(pb::own_key_removed(conn_, account));
  removed_.emplace(account, removed);
  return removed;
}

Result<std::optional<AccountState>> CachedRows::account(const Key32& id) {
  if (auto it = accounts_.find(id); it != accounts_.end()) return it->second.state;
  std::optional<AccountState> state = PB_TRY(load_account(conn_, id));
  accounts_.emplace(id, AccountEntry{state, false});
  return state;
}

Status CachedRows::store(const Key32& id, const AccountState& state) {
  auto [it, inserted] = accounts_.try_emplace(id);
  if (recording_) {
    Undo u;
    u.id = id;
    if (!inserted) u.account = it->second;
    undo_.push_back(std::move(u));
  }
  it->second = AccountEntry{state, true};
  return {};
}

Result<uint64_t> CachedRows::lane_next(const Key32& account, uint16_t lane) {
  const LaneKey key{account, lane};
  if (auto it = lanes_.find(key); it != lanes_.end()) return it->second.next;
  const uint64_t next = PB_TRY(pb::lane_next(conn_, account, lane));
  lanes_.emplace(key, LaneEntry{next, false});
  return next;
}

Status CachedRows::set_lane_next(const Key32& account, uint16_t lane, uint64_t next) {
  auto [it, inserted] = lanes_.try_emplace(LaneKey{account, lane});
  if (recording_) {
    Undo u;
    u.lane = true;
    u.id = account;
    u.lane_number = lane;
    if (!inserted) u.lane_entry = it->second;
    undo_.push_back(std::move(u));
  }
  it->second = LaneEntry{next, true};
  return {};
}

void CachedRows::begin_undo() {
  PB_CHECK(!recording_, "nested undo of cached rows");
  recording_ = true;
  undo_.clear();
}

void CachedRows::undo() {
  PB_CHECK(recording_, "undo without begin_undo");
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    if (it->lane) {
      const LaneKey key{it->id, it->lane_number};
      if (it->lane_entry)
        lanes_[key] = *it->lane_entry;
      else
        lanes_.erase(key);
    } else if (it->account) {
      accounts_[it->id] = *it->account;
    } else {
      accounts_.erase(it->id);
    }
  }
  keep();
}

void CachedRows::keep() {
  recording_ = false;
  undo_.clear();
}

Status CachedRows::flush() {
  PB_CHECK(!recording_, "flush inside an undo scope");
  for (const auto& [id, entry] : accounts_) {
    if (!entry.written) continue;
    PB_CHECK(entry.state.has_value(), "a written account without a row");
    PB_TRY_VOID(store_account(conn_, id, entry.state->balance, entry.state->nonce));
  }
  for (const auto& [key, entry] : lanes_) {
    if (entry.written) PB_TRY_VOID(store_lane_next(conn_, key.first, key.second, entry.next));
  }
  clear();
  return {};
}

void CachedRows::clear() {
  accounts_.clear();
  lanes_.clear();
  removed_.clear();
  undo_.clear();
  recording_ = false;
}

}  // namespace pb
