/*
 * Builds stake-weighted committees, maps iterations onto them, and answers who leads, who belongs
 * and whether signers form a quorum. committee_from_stakes leaves ids ascending and unique with
 * stakes at matching positions, which the binary searches in stake_of and is_member rely on.
 * Lookups by iteration go through period_index, so leader, membership and coverage agree on period
 * boundaries.
 */
#include "agreement/committee.hpp"

#include <algorithm>

#include "common/result.hpp"

namespace pb {

Committee committee_from_stakes(std::span<const std::pair<uint16_t, uint64_t>> pairs) {
  std::vector<std::pair<uint16_t, uint64_t>> kept;
  kept.reserve(pairs.size());
  for (const auto& p : pairs) {
    if (p.second != 0) kept.push_back(p);
  }
  PB_CHECK(!kept.empty(), "a committee needs stake");
  // Stable, so that of repeated ids the first one given wins.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Committee c;
  c.ids.reserve(kept.size());
  c.stakes.reserve(kept.size());
  for (const auto& [id, stake] : kept) {
    if (!c.ids.empty() && c.ids.back() == id) continue;
    c.ids.push_back(id);
    c.stakes.push_back(stake);
    // Reached only for the first entry of an id, so (3, 5) and (3, 9) give one member with stake 5
    // and a total of 5.
    c.total += stake;
  }
  return c;
}

Committee committee_equal(uint16_t n) {
  std::vector<std::pair<uint16_t, uint64_t>> pairs;
  pairs.reserve(n);
  for (uint32_t i = 0; i < n; ++i) pairs.emplace_back(static_cast<uint16_t>(i), 1);
  return committee_from_stakes(pairs);
}

CommitteeSchedule single_committee_schedule(uint16_t n, uint64_t timeout_ms) {
  CommitteeSchedule s;
  s.committees.push_back(committee_equal(n));
  // Even the largest iteration divides to period 0, so the one committee serves them all.
  s.period_length = std::numeric_limits<uint64_t>::max();
  s.timeout_ms = timeout_ms;
  s.idle_ms = 0;
  s.chain_id = kZeroHash;
  s.bounded = false;
  return s;
}

uint64_t period_index(const CommitteeSchedule& schedule, uint64_t iteration) {
  PB_CHECK(schedule.period_length != 0, "a committee schedule needs a period length of at least 1");
  // Iterations 0 and 1 share period 0. With length 10, iterations 1 to 10 give 0 and 11 gives 1.
  return (iteration == 0 ? 0 : iteration - 1) / schedule.period_length;
}

const Committee& committee_for_iteration(const CommitteeSchedule& schedule, uint64_t iteration) {
  PB_CHECK(!schedule.committees.empty(), "a committee schedule needs a committee");
  // Past the last period the last committee stays in charge; schedule_covers tells callers when a
  // bounded schedule has run out.
  const uint64_t k = std::min<uint64_t>(period_index(schedule, iteration), schedule.committees.size() - 1);
  return schedule.committees[k];
}

bool schedule_covers(const CommitteeSchedule& schedule, uint64_t iteration) {
  return !schedule.bounded || period_index(schedule, iteration) < schedule.committees.size();
}

uint16_t leader_of(const CommitteeSchedule& schedule, uint64_t iteration) {
  const Committee& c = committee_for_iteration(schedule, iteration);
  return c.ids[iteration % c.ids.size()];
}

std::optional<uint64_t> stake_of(const Committee& committee, uint16_t voter) {
  auto it = std::lower_bound(committee.ids.begin(), committee.ids.end(), voter);
  if (it == committee.ids.end() || *it != voter) return std::nullopt;
  return committee.stakes[static_cast<size_t>(it - committee.ids.begin())];
}

bool is_member(const CommitteeSchedule& schedule, uint16_t voter, uint64_t iteration) {
  const Committee& c = committee_for_iteration(schedule, iteration);
  return std::binary_search(c.ids.begin(), c.ids.end(), voter);
}

// Signers must come sorted, since only adjacent repeats are skipped; ids outside the committee add
// nothing. The threshold is strict: of four members with stake 1, three pass (9 > 8), but two of
// three do not (6 > 6).
bool has_quorum(const Committee& committee, std::span<const uint16_t> signers) {
  u128 stake = 0;
  for (size_t i = 0; i < signers.size(); ++i) {
    if (i > 0 && signers[i] == signers[i - 1]) continue;
    if (auto s = stake_of(committee, signers[i])) stake += *s;
  }
  // total < 2^80, so 3 × S and 2 × total fit comfortably in 128 bits.
  return 3 * stake > 2 * committee.total;
}

}  // namespace pb
