#pragma once
// The stake candidate registry: the operators that may be rotated into the committee (node id,
// voting key, payout account, network address, approval, bonded and unbonding funds) and the fixed
// set of approver accounts. Written by the genesis load and the stake program, read by committee
// rotation. Every SQL failure and every damaged row is an error of the caller's operation.

#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

// The bond of one committee seat: the most a candidate may bond, exactly what every genesis
// candidate holds, and the least that committee rotation takes.
inline constexpr uint64_t SEAT_BOND = 1'000'000'000'000;

struct StakeCandidate {
  Key32 operator_id{};  // the `operator` column: the account that registered
  uint16_t node = 0;
  Key32 voting_key{};
  Key32 payout{};
  Bytes address;  // UTF-8 text as given
  bool approved = false;
  uint64_t bonded = 0;
  uint64_t unbonding = 0;
  uint64_t ready_at = 0;  // seconds; 0 when nothing is unbonding
  friend bool operator==(const StakeCandidate&, const StakeCandidate&) = default;
};

// Creates stake_approvers and stake_candidates idempotently.
Status create_stake_registry_schema(db::Connection& conn);

Result<std::optional<StakeCandidate>> load_stake_candidate(db::Connection& conn, const Key32& operator_id);
// Every candidate in ascending node order; stops at the first damaged row.
Result<std::vector<StakeCandidate>> list_stake_candidates(db::Connection& conn);
// A plain insert: a duplicate operator or node id fails with the table's constraint error.
Status insert_stake_candidate(db::Connection& conn, const StakeCandidate& candidate);
// Adds each account in order; one already present is skipped.
Status add_stake_approver(db::Connection& conn, const std::vector<Key32>& accounts);
// MAX(node) + 1, or 0 for an empty registry (65,536 once node 65,535 is taken: the caller refuses
// it with "no node ids left").
Result<int64_t> next_stake_node_id(db::Connection& conn);
Result<bool> stake_approver_exists(db::Connection& conn, const Key32& account);
Result<std::optional<Key32>> candidate_with_voting_key(db::Connection& conn, const Key32& voting_key);

}  // namespace pb
