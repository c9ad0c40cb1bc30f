#pragma once
// Where a v1 transaction reads and writes the two kinds of rows every transfer touches, accounts
// (balance and nonce) and lane counters, and reads whether an account's own key was removed. SqlRows goes to the
// connection for every read and write. CachedRows keeps in memory what it read and what was written:
// - a block hands its run of transfers one CachedRows, so a sender, its recipients, the payer and
//   the proposer's payout account are read once and written once per run instead of several times
//   per transaction; before anything reads or writes those tables with SQL of its own (another kind
//   of transaction, an action other than a transfer, the block's end) the block calls flush();
// - admission keeps the rows of one read snapshot, so the recheck of a mempool full of one sender's
//   transactions reads that sender once.
// Both give the same answers and leave the same rows, and the same accounts marked changed for the
// block's commitment, as the per-statement reads and writes did.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {

class V1Rows {
 public:
  virtual ~V1Rows() = default;
  // The account's row (nothing when absent), read as load_account reads it.
  virtual Result<std::optional<AccountState>> account(const Key32& id) = 0;
  // As store_account: creates the row when absent and marks the account changed for the block.
  virtual Status store(const Key32& id, const AccountState& state) = 0;
  // As lane_next: 0 for a lane without a row.
  virtual Result<uint64_t> lane_next(const Key32& account, uint16_t lane) = 0;
  virtual Status set_lane_next(const Key32& account, uint16_t lane, uint64_t next) = 0;
  // As own_key_removed (read only: the actions that change it work on the connection).
  virtual Result<bool> own_key_removed(const Key32& account) = 0;
};

class SqlRows final : public V1Rows {
 public:
  explicit SqlRows(db::Connection& conn) : conn_(conn) {}
  Result<std::optional<AccountState>> account(const Key32& id) override;
  Status store(const Key32& id, const AccountState& state) override;
  Result<uint64_t> lane_next(const Key32& account, uint16_t lane) override;
  Status set_lane_next(const Key32& account, uint16_t lane, uint64_t next) override;
  Result<bool> own_key_removed(const Key32& account) override;

 private:
  db::Connection& conn_;
};

// Ordered maps, not hashed ones: recipients are ids a sender chooses freely, and a hash table keyed
// by them could be driven into its worst case. Entries are bounded by the block's transactions (a
// few per transfer), or, at admission, by the caller's clear().
class CachedRows final : public V1Rows {
 public:
  explicit CachedRows(db::Connection& conn) : conn_(conn) {}
  CachedRows(const CachedRows&) = delete;
  CachedRows& operator=(const CachedRows&) = delete;

  Result<std::optional<AccountState>> account(const Key32& id) override;
  Status store(const Key32& id, const AccountState& state) override;
  Result<uint64_t> lane_next(const Key32& account, uint16_t lane) override;
  Status set_lane_next(const Key32& account, uint16_t lane, uint64_t next) override;
  Result<bool> own_key_removed(const Key32& account) override;

  // The in-memory counterpart of a savepoint, one level deep: undo() puts back every entry written
  // since begin_undo(); keep() accepts them.
  void begin_undo();
  void undo();
  void keep();

  // Writes every written row back (store_account, the lane upsert), in key order, and forgets all it
  // holds, so that SQL reads and writes after it see and change the rows directly. On an error the
  // connection's transaction is in an unknown state: the caller refuses the block.
  Status flush();
  // Forgets everything without writing: only for a cache nothing was written to (admission).
  void clear();
  size_t size() const { return accounts_.size() + lanes_.size() + removed_.size(); }

 private:
  struct AccountEntry {
    std::optional<AccountState> state;
    bool written = false;
  };
  struct LaneEntry {
    uint64_t next = 0;
    bool written = false;
  };
  using LaneKey = std::pair<Key32, uint16_t>;
  struct Undo {
    bool lane = false;
    Key32 id{};
    uint16_t lane_number = 0;
    std::optional<AccountEntry> account;  // the entry before the write (nothing: there was none)
    std::optional<LaneEntry> lane_entry;
  };

  db::Connection& conn_;
  std::map<Key32, AccountEntry> accounts_;
  std::map<LaneKey, LaneEntry> lanes_;
  std::map<Key32, bool> removed_;
  bool recording_ = false;
  std::vector<Undo> undo_;
};

}  // namespace pb
