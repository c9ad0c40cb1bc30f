#pragma once
// The per-block state commitment. With the chain parameter "state_commitment" set to "1", every
// block ends by committing all balances and nonces to the account tree and the block's results to
// a result tree, storing both roots per height. The account tree stays in memory between blocks in
// one process-wide cache that is trusted only while it matches the newest stored commitment;
// otherwise (first block after a start, or after the switch) it is rebuilt from `accounts`.

#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

inline constexpr int64_t ACCOUNT_CHANGES_WINDOW = 10'000;

// Creates account_changes, commitments, result_leaves, checkpoints and the TEMP dirty_accounts.
Status create_commitment_schema(db::Connection& conn);

// True only when chain_params holds "state_commitment" with the text "1"; any failure reads as off.
bool state_commitment_enabled(db::Connection& conn);
// Switches the commitment on (the genesis load does this when the genesis asks for it).
Status enable_state_commitment(db::Connection& conn);

struct StateRoots {
  Hash32 account_root{};
  Hash32 result_root{};
  friend bool operator==(const StateRoots&, const StateRoots&) = default;
};

// Commits block `height`: called once per block inside the block's transaction on the write
// connection, after its transactions ran, with their bytes and result codes in block order.
// Nothing when the commitment is off (the dirty set is still emptied). Fails with
// "one result per transaction" when the lists differ in length (only while on).
Result<std::optional<StateRoots>> commit_state(db::Connection& conn, uint64_t height,
                                               std::span<const ByteView> transactions, std::span<const uint32_t> codes);

// Forgets the cached account tree, as a process start does: the next commit rebuilds it.
void drop_account_tree_cache();

}  // namespace pb
