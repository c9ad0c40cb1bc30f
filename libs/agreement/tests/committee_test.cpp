#include "agreement/committee.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pb {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

CommitteeSchedule two_periods(uint64_t period, bool bounded) {
  CommitteeSchedule s = single_committee_schedule(4, 1000);
  s.committees.push_back(committee_from_stakes(std::vector<std::pair<uint16_t, uint64_t>>{{2, 1}, {7, 1}, {9, 1}}));
  s.period_length = period;
  s.bounded = bounded;
  return s;
}

TEST(Committee, FromStakesDropsZerosKeepsFirstOfRepeats) {
  const Committee c =
      committee_from_stakes(std::vector<std::pair<uint16_t, uint64_t>>{{3, 10}, {1, 0}, {3, 20}, {2, 5}});
  EXPECT_EQ(c.ids, (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(c.stakes, (std::vector<uint64_t>{5, 10}));
  EXPECT_TRUE(c.total == 15);
  EXPECT_EQ(stake_of(c, 3), 10u);
  EXPECT_EQ(stake_of(c, 1), std::nullopt);

  // The total is exact past 64 bits.
  const Committee big = committee_from_stakes(std::vector<std::pair<uint16_t, uint64_t>>{{0, kMax}, {1, kMax}});
  EXPECT_TRUE(big.total == static_cast<u128>(kMax) * 2);
}

TEST(CommitteeDeathTest, NoStakeStops) {
  EXPECT_DEATH(committee_equal(0), "a committee needs stake");
  EXPECT_DEATH(committee_from_stakes(std::vector<std::pair<uint16_t, uint64_t>>{{1, 0}}), "a committee needs stake");
}

TEST(Schedule, PeriodsCoverageAndLeaders) {
  const CommitteeSchedule s = two_periods(100, true);
  struct Case {
    uint64_t iteration;
    size_t committee;  // index into s.committees
    bool covered;
  };
  for (const Case& c : std::vector<Case>{{0, 0, true},
                                         {1, 0, true},
                                         {100, 0, true},
                                         {101, 1, true},
                                         {200, 1, true},
                                         {201, 1, false},
                                         {1000, 1, false},
                                         {kMax, 1, false}}) {
    EXPECT_EQ(&committee_for_iteration(s, c.iteration), &s.committees[c.committee]) << c.iteration;
    EXPECT_EQ(schedule_covers(s, c.iteration), c.covered) << c.iteration;
  }
  // Not bounded: the last committee serves every later period.
  EXPECT_TRUE(schedule_covers(two_periods(100, false), 1000));

  const CommitteeSchedule single = single_committee_schedule(4, 1000);
  EXPECT_EQ(single.period_length, kMax);
  EXPECT_FALSE(single.bounded);
  EXPECT_EQ(single.idle_ms, 0u);
  EXPECT_EQ(committee_for_iteration(single, kMax).ids, (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_TRUE(schedule_covers(single, kMax));

  EXPECT_EQ(leader_of(single, 5), 1);
  EXPECT_EQ(leader_of(single, 1), 1);
  EXPECT_EQ(leader_of(single, 4), 0);
  EXPECT_EQ(leader_of(two_periods(1, false), 4), 7);  // ids 2, 7, 9: position 4 mod 3 = 1
  EXPECT_TRUE(is_member(two_periods(1, false), 9, 4));
  EXPECT_FALSE(is_member(two_periods(1, false), 0, 4));
  EXPECT_TRUE(is_member(two_periods(1, false), 0, 1));
}

TEST(Quorum, EqualStakesTable) {
  // The smallest k with 3k > 2n.
  for (auto [n, k] : std::vector<std::pair<uint16_t, uint16_t>>{{4, 3}, {5, 4}, {6, 5}, {7, 5}, {10, 7}}) {
    const Committee c = committee_equal(n);
    std::vector<uint16_t> signers;
    for (uint16_t i = 0; i + 1 < k; ++i) signers.push_back(i);
    EXPECT_FALSE(has_quorum(c, signers)) << n;
    signers.push_back(static_cast<uint16_t>(k - 1));
    EXPECT_TRUE(has_quorum(c, signers)) << n;
  }
}

TEST(Quorum, RepeatsNonMembersAndStakes) {
  const Committee four = committee_equal(4);
  EXPECT_FALSE(has_quorum(four, std::vector<uint16_t>{0, 1, 1}));     // a repeat counts once
  EXPECT_FALSE(has_quorum(four, std::vector<uint16_t>{0, 1, 7, 8}));  // non-members add nothing
  EXPECT_TRUE(has_quorum(four, std::vector<uint16_t>{0, 1, 3}));
  EXPECT_FALSE(has_quorum(four, std::vector<uint16_t>{}));

  // Stakes 5, 3, 1 (total 9): exactly two thirds is not a quorum.
  const Committee staked = committee_from_stakes(std::vector<std::pair<uint16_t, uint64_t>>{{0, 5}, {1, 3}, {2, 1}});
  EXPECT_FALSE(has_quorum(staked, std::vector<uint16_t>{0, 2}));
  EXPECT_TRUE(has_quorum(staked, std::vector<uint16_t>{0, 1}));

  // Stakes near 2^64, where 64-bit sums would wrap: two of three equal maximal stakes are exactly
  // two thirds (no quorum); with the third one smaller by one they pass.
  const Committee huge =
      committee_from_stakes(std::vector<std::pair<uint16_t, uint64_t>>{{0, kMax}, {1, kMax}, {2, kMax}});
  EXPECT_FALSE(has_quorum(huge, std::vector<uint16_t>{0, 1}));
  const Committee huge2 =
      committee_from_stakes(std::vector<std::pair<uint16_t, uint64_t>>{{0, kMax}, {1, kMax}, {2, kMax - 1}});
  EXPECT_TRUE(has_quorum(huge2, std::vector<uint16_t>{0, 1}));
}

}  // namespace
}  // namespace pb
