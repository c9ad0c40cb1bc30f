#pragma once
// Committees with stakes, the schedule that maps iterations to committees, leaders, and the
// quorum rule: a set of signers carries an iteration when 3 × their stake > 2 × the total.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.hpp"

namespace pb {

using u128 = unsigned __int128;

// Never changes once built. ids strictly ascending and never empty; stakes[i] > 0 belongs to
// ids[i]; total is their exact sum.
struct Committee {
  std::vector<uint16_t> ids;
  std::vector<uint64_t> stakes;
  u128 total = 0;
  bool operator==(const Committee&) const = default;
};

// The engine's fixed parameters. committees[k] serves period k; the last one also serves every
// later period unless `bounded`, in which case iterations past the last period are outside it.
struct CommitteeSchedule {
  std::vector<Committee> committees;
  uint64_t period_length = std::numeric_limits<uint64_t>::max();  // iterations per period, >= 1
  uint64_t timeout_ms = 0;  // how long an iteration may last before the voter times out
  uint64_t idle_ms = 0;     // how long an idle leader waits before proposing an empty block
  Hash32 chain_id{};
  bool bounded = false;
};

// Drops zero stakes, keeps the first pair of each id (stable sort by id), totals in 128 bits.
// Stops the process with "a committee needs stake" when no positive stake is left.
Committee committee_from_stakes(std::span<const std::pair<uint16_t, uint64_t>> pairs);
// Voters 0..n-1 with stake 1 each; n = 0 stops the process like committee_from_stakes.
Committee committee_equal(uint16_t n);
// One equal committee of n voters for ever: period length u64 max, the given timeout, idle 0,
// a zero chain id, not bounded.
CommitteeSchedule single_committee_schedule(uint16_t n, uint64_t timeout_ms);

// (iteration - 1) / period length, with iteration 0 counted as 1. Stops the process on a schedule
// with period length 0.
uint64_t period_index(const CommitteeSchedule& schedule, uint64_t iteration);
// The committee of the iteration's period, the last one for every later period. Stops the process
// on a schedule without committees.
const Committee& committee_for_iteration(const CommitteeSchedule& schedule, uint64_t iteration);
// True when the schedule is not bounded or has a committee for the iteration's period.
bool schedule_covers(const CommitteeSchedule& schedule, uint64_t iteration);
// The voter at position (iteration mod n) of the iteration's committee's ascending ids.
uint16_t leader_of(const CommitteeSchedule& schedule, uint64_t iteration);
// The voter's stake, none for a non-member (binary search).
std::optional<uint64_t> stake_of(const Committee& committee, uint16_t voter);
// True when the voter is in the iteration's committee.
bool is_member(const CommitteeSchedule& schedule, uint16_t voter, uint64_t iteration);

// 3 × S > 2 × total, exactly, where S sums the stakes of the distinct members among the signers.
// Signers come in ascending order; an id equal to the one before it counts once; non-members add
// nothing.
bool has_quorum(const Committee& committee, std::span<const uint16_t> signers);

// The same rule over the keys of an ordered map keyed by voter id (a tally), without a copy.
template <class Map>
bool has_quorum_of_keys(const Committee& committee, const Map& by_voter) {
  u128 stake = 0;
  for (const auto& entry : by_voter) {
    if (auto s = stake_of(committee, entry.first)) stake += *s;
  }
  return 3 * stake > 2 * committee.total;
}

}  // namespace pb
