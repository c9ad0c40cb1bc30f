/*
 * Checks how a committee is chosen from the stake registry for each period, stored as a JSON
 * roster and read back. Fixture tests fill the registry with add(), call ask() for a period, and
 * then alter the registry or the stored rows to see which of the two the next answer follows. Once
 * a period has a readable row, that row decides; otherwise the committee is formed from the
 * registry or carried over from the period before. The RotationRoster tests cover the roster text
 * and the forming step without the lock or periods.
 */
#include "ledgerd/engine/rotation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "ledgerd/state/stake_registry.hpp"

namespace pb {
namespace {

using db::Connection;

// Each node gets its own key, 32 copies of 0x40 + node, so a key paired with the wrong node shows
// up in a comparison.
Key32 key_of(uint16_t node) {
  Key32 k;
  k.fill(static_cast<uint8_t>(0x40 + node));
  return k;
}

// The defaults give an approved candidate; a test makes it fail by passing a bond under SEAT_BOND
// or approved = false.
StakeCandidate candidate(uint16_t node, uint64_t bonded, bool approved = true) {
  StakeCandidate c;
  c.operator_id.fill(static_cast<uint8_t>(node));
  c.node = node;
  c.voting_key = key_of(node);
  c.payout.fill(0x99);
  c.address = to_bytes("10.0.0." + std::to_string(node) + ":7000");
  c.approved = approved;
  c.bonded = bonded;
  return c;
}

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = Connection::open_memory().value();
    ASSERT_TRUE(create_stake_registry_schema(conn_));
  }
  void add(const StakeCandidate& c) { ASSERT_TRUE(insert_stake_candidate(conn_, c)); }
  std::optional<RotatedCommittee> ask(uint64_t period) { return committee_for_period(lock_, conn_, params_, period); }
  std::vector<uint16_t> members(const std::optional<RotatedCommittee>& c) {
    std::vector<uint16_t> ids;
    if (c)
      for (const auto& [id, stake] : c->stakes) ids.push_back(id);
    return ids;
  }
  // SetUp does not create rotation_committees. The table appears with the first ask() that has
  // parameters and a working lock, so rows() is called after one.
  int64_t rows() { return conn_.query_int64("SELECT count(*) FROM rotation_committees").value(); }

  Connection conn_ = Connection::open_memory().value();
  PoisonMutex lock_{"bank lock unavailable"};
  // The first number is the period and the second the seats, so no committee here exceeds four
  // members.
  std::optional<RotationParams> params_ = RotationParams{100, 4};
};

TEST_F(Rotation, QualifyingCandidatesFormTheCommitteeAndEveryCandidateIsListed) {
  // The nodes go in as 7, 3, 5 to show that the result is sorted by node. Node 1 is one unit short
  // and node 9 is not approved: neither gets a stake, yet both keep their key and address in the
  // roster.
  add(candidate(7, SEAT_BOND));
  add(candidate(3, SEAT_BOND));
  add(candidate(5, SEAT_BOND));
  add(candidate(1, SEAT_BOND - 1));
  add(candidate(9, SEAT_BOND, /*approved=*/false));
  const auto c = ask(2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stakes, (std::vector<std::pair<uint16_t, uint64_t>>{{3, SEAT_BOND}, {5, SEAT_BOND}, {7, SEAT_BOND}}));
  EXPECT_EQ(c->keys, (std::vector<std::pair<uint16_t, Key32>>{
                         {1, key_of(1)}, {3, key_of(3)}, {5, key_of(5)}, {7, key_of(7)}, {9, key_of(9)}}));
  ASSERT_EQ(c->addresses.size(), 5u);
  EXPECT_EQ(c->addresses[0], (std::pair<uint16_t, std::string>{1, "10.0.0.1:7000"}));
  EXPECT_EQ(c->addresses[4], (std::pair<uint16_t, std::string>{9, "10.0.0.9:7000"}));
  EXPECT_EQ(rows(), 1);
}

TEST_F(Rotation, MoreQualifyingThanSeatsTakesTheSmallestNodes) {
  // Six candidates compete for four seats with equal bonds. In node order they are 2, 4, 6, 8, 10,
  // 12, so 10 and 12 are left out.
  for (uint16_t node : {12, 2, 8, 4, 6, 10}) add(candidate(node, SEAT_BOND));
  EXPECT_EQ(members(ask(3)), (std::vector<uint16_t>{2, 4, 6, 8}));
}

TEST_F(Rotation, AFormedCommitteeIsFrozen) {
  add(candidate(1, SEAT_BOND));
  add(candidate(2, SEAT_BOND));
  const auto first = ask(4);
  ASSERT_TRUE(first);
  // A fresh choice would now give nodes 0 and 2, as period 5 does below, so an unchanged answer
  // for period 4 can only come from its stored row.
  add(candidate(0, SEAT_BOND));
  ASSERT_TRUE(conn_.execute_batch("UPDATE stake_candidates SET approved=0 WHERE node=1"));
  EXPECT_EQ(ask(4), first);
  // The next period sees the registry as it is now.
  EXPECT_EQ(members(ask(5)), (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(rows(), 2);
}

TEST_F(Rotation, WithoutQualifyingCandidatesThePreviousCommitteeCarriesOn) {
  add(candidate(1, SEAT_BOND - 1));
  // Period 0 has no period before it to carry on from, and a period without a committee must leave
  // no row behind.
  EXPECT_FALSE(ask(0));
  EXPECT_FALSE(ask(6));  // period 5 has nothing stored
  EXPECT_EQ(rows(), 0);

  // The bond is stored as decimal text, and this amount equals SEAT_BOND, so node 1 now just
  // qualifies.
  ASSERT_TRUE(conn_.execute_batch("UPDATE stake_candidates SET bonded='1000000000000' WHERE node=1"));
  const auto five = ask(5);
  ASSERT_TRUE(five);
  ASSERT_TRUE(conn_.execute_batch("UPDATE stake_candidates SET approved=0"));
  EXPECT_EQ(ask(6), five);
  EXPECT_EQ(rows(), 2);  // period 6 got its own row
  // Period 6 holds its own copy and survives the loss of period 5; period 7 then carries on from
  // period 6, with no candidate approved.
  ASSERT_TRUE(conn_.execute_batch("DELETE FROM rotation_committees WHERE period=5"));
  EXPECT_EQ(ask(6), five);
  EXPECT_EQ(ask(7), five);
}

TEST_F(Rotation, AStoredRosterThatNoLongerReadsIsFormedAgain) {
  add(candidate(1, SEAT_BOND));
  // No ask() has run yet, so the table has to be created before the unreadable row can go in.
  ASSERT_TRUE(conn_.execute_batch(std::string(kCreateRotationCommittees) +
                                  "; INSERT INTO rotation_committees VALUES(2,'not a roster')"));
  EXPECT_EQ(members(ask(2)), (std::vector<uint16_t>{1}));
  EXPECT_EQ(members(load_rotation_roster(conn_, 2)), (std::vector<uint16_t>{1}));  // the row was replaced
}

TEST_F(Rotation, NoRotationTouchesNothingAndAPoisonedLockAnswersNothing) {
  add(candidate(1, SEAT_BOND));
  EXPECT_FALSE(rotation_params(std::nullopt));
  GenesisStake stake;
  stake.period = 50;
  stake.seats = 7;
  EXPECT_EQ(rotation_params(stake), (RotationParams{50, 7}));

  EXPECT_FALSE(committee_for_period(lock_, conn_, std::nullopt, 2));
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM sqlite_schema WHERE name='rotation_committees'").value(), 0);

  {
    // A qualifying candidate is registered, so the empty answers below come from the poisoned
    // lock. The table must not be created either.
    auto g = lock_.lock().value();
    g.mark_failed();
  }
  EXPECT_FALSE(ask(2));
  EXPECT_TRUE(stored_committees(lock_, conn_).empty());
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM sqlite_schema WHERE name='rotation_committees'").value(), 0);
}

TEST_F(Rotation, StoredCommitteesAreThoseOfPeriodTwoOnThatRead) {
  add(candidate(1, SEAT_BOND));
  EXPECT_TRUE(stored_committees(lock_, conn_).empty());
  // Each of these periods gets a row with node 1 alone. Periods 0 and 1 are below the range that
  // is read, and the two updates below make 3 and 4 unreadable, which drops them without an error.
  for (uint64_t p : {0, 1, 2, 3, 4}) ASSERT_TRUE(ask(p));
  ASSERT_TRUE(
      conn_.execute_batch("UPDATE rotation_committees SET roster='{}' WHERE period=3;"
                          "UPDATE rotation_committees SET roster=x'00' WHERE period=4"));
  // Adding node 2 before period 5 makes the two surviving committees differ, so the checks below
  // also fix their order by period.
  add(candidate(2, SEAT_BOND));
  ASSERT_TRUE(ask(5));
  const auto stored = stored_committees(lock_, conn_);
  ASSERT_EQ(stored.size(), 2u);  // periods 2 and 5
  EXPECT_EQ(members(stored[0]), (std::vector<uint16_t>{1}));
  EXPECT_EQ(members(stored[1]), (std::vector<uint16_t>{1, 2}));
}

TEST_F(Rotation, TheStoredRosterOfASingleMember) {
  add(candidate(4, SEAT_BOND));
  ASSERT_TRUE(ask(2));
  // Reads the raw column to pin the stored bytes: compact JSON, members in the order addrs, keys,
  // members, and keys in lower-case hex.
  auto st = conn_.prepare("SELECT roster FROM rotation_committees WHERE period=2").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_text(0).value(), "{\"addrs\":[[4,\"10.0.0.4:7000\"]],\"keys\":[[4,\"" + to_hex(key_of(4)) +
                                           "\"]],\"members\":[[4,1000000000000]]}");
}

TEST(RotationRoster, ExactTextAndRoundTrip) {
  RotatedCommittee c;
  c.stakes = {{4, SEAT_BOND}};
  c.keys = {{4, key_of(4)}};
  // The quotes and the newline force escapes in the text, and parsing has to undo them.
  c.addresses = {{4, "node \"four\"\n"}};
  const std::string text = rotation_roster_json(c);
  EXPECT_EQ(text, "{\"addrs\":[[4,\"node \\\"four\\\"\\n\"]],\"keys\":[[4,\"" + to_hex(key_of(4)) +
                      "\"]],\"members\":[[4,1000000000000]]}");
  EXPECT_EQ(parse_rotation_roster(text), c);
  EXPECT_EQ(rotation_roster_json(RotatedCommittee{}), "{\"addrs\":[],\"keys\":[],\"members\":[]}");
}

TEST(RotationRoster, Refusals) {
  const std::string key = "\"" + std::string(64, 'a') + "\"";
  // Builds the members in another order than the canonical text has, so each accepted case also
  // shows that the parser does not depend on order.
  auto roster = [&](const std::string& members, const std::string& keys = "[]", const std::string& addrs = "[]") {
    return "{\"members\":" + members + ",\"keys\":" + keys + ",\"addrs\":" + addrs + "}";
  };
  EXPECT_TRUE(parse_rotation_roster(roster("[[1,5]]", "[[1," + key + "]]", "[[1,\"a\"]]")));
  EXPECT_TRUE(parse_rotation_roster(roster("[]", "[[1,\"" + std::string(64, 'A') + "\"]]")));  // upper case
  // substr(1) drops the opening brace so that an unknown member can be spliced in front; the
  // parser ignores it.
  EXPECT_TRUE(parse_rotation_roster("{\"extra\":1," + roster("[]").substr(1)));
  EXPECT_TRUE(parse_rotation_roster(roster("[[1,5],[1,5],[0,18446744073709551615]]")));  // unchecked order
  // Most cases break a single rule: a member left out, an entry that is not a pair, a node above
  // 65535, a stake that is negative, fractional, quoted or equal to 2^64, or a key of 62 or 66 hex
  // digits where 64 are needed.
  for (const std::string& bad : std::vector<std::string>{
           "{}", "[]", "null", "not json", "{\"members\":[],\"keys\":[]}", roster("[[1]]"), roster("[[1,2,3]]"),
           roster("[[65536,1]]"), roster("[[-1,1]]"), roster("[[1,-5]]"), roster("[[1,1.5]]"), roster("[[1,\"5\"]]"),
           roster("[[1,18446744073709551616]]"), roster("[]", "[[1,\"" + std::string(62, 'a') + "\"]]"),
           roster("[]", "[[1,\"" + std::string(66, 'a') + "\"]]"), roster("[]", "[[1,5]]"),
           roster("[]", "[]", "[[1,2]]"), roster("{}"), roster("[]", "[]", "[[1,\"a\",\"b\"]]")}) {
    EXPECT_FALSE(parse_rotation_roster(bad)) << bad;
  }
}

TEST(RotationRoster, AddressesThatAreNotUtf8AreReplaced) {
  auto conn = Connection::open_memory().value();
  ASSERT_TRUE(create_stake_registry_schema(conn));
  StakeCandidate c = candidate(3, SEAT_BOND);
  // The byte 0xFF never occurs in UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the letters
  // around it stay.
  c.address = {'h', 0xFF, 'x'};
  ASSERT_TRUE(insert_stake_candidate(conn, c));
  const std::pair<uint16_t, uint64_t> committee[] = {{3, SEAT_BOND}};
  auto formed = committee_from_candidates(conn, committee);
  ASSERT_TRUE(formed);
  EXPECT_EQ(formed->addresses[0].second, "h\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace pb
