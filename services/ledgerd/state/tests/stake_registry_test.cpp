#include <gtest/gtest.h>

#include "ledgerd/state/stake_registry.hpp"

namespace pb {
namespace {

using db::Connection;

Connection registry() {
  auto c = Connection::open_memory();
  EXPECT_TRUE(c);
  EXPECT_TRUE(create_stake_registry_schema(*c));
  EXPECT_TRUE(create_stake_registry_schema(*c));
  return std::move(*c);
}

Key32 key(uint8_t tag, uint8_t n) {
  Key32 k{};
  k[0] = tag;
  k[1] = n;
  return k;
}

StakeCandidate candidate(uint16_t node, uint8_t n) {
  StakeCandidate c;
  c.operator_id = key(1, n);
  c.node = node;
  c.voting_key = key(2, n);
  c.payout = key(3, n);
  c.address = to_bytes(std::string_view("10.0.0.1:7000"));
  c.approved = true;
  c.bonded = SEAT_BOND;
  c.unbonding = 5;
  c.ready_at = 1'700'000'000;
  return c;
}

TEST(StakeRegistry, NodeIdsAndOrder) {
  Connection c = registry();
  EXPECT_EQ(*next_stake_node_id(c), 0);
  EXPECT_TRUE(list_stake_candidates(c)->empty());
  for (uint16_t node : {3, 0, 7}) ASSERT_TRUE(insert_stake_candidate(c, candidate(node, static_cast<uint8_t>(node))));
  auto all = list_stake_candidates(c);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].node, 0);
  EXPECT_EQ((*all)[1].node, 3);
  EXPECT_EQ((*all)[2].node, 7);
  EXPECT_EQ((*all)[1], candidate(3, 3));
  // The next id follows the highest; free lower ids are never handed out.
  EXPECT_EQ(*next_stake_node_id(c), 8);
  ASSERT_TRUE(insert_stake_candidate(c, candidate(65535, 9)));
  EXPECT_EQ(*next_stake_node_id(c), 65536);

  // Duplicate operator or node: the table's constraint error.
  auto dup_operator = insert_stake_candidate(c, candidate(100, 3));
  ASSERT_FALSE(dup_operator);
  EXPECT_NE(dup_operator.error().text().find("UNIQUE constraint failed: stake_candidates.operator"), std::string::npos);
  auto dup_node = insert_stake_candidate(c, candidate(7, 50));
  ASSERT_FALSE(dup_node);
  EXPECT_NE(dup_node.error().text().find("UNIQUE constraint failed: stake_candidates.node"), std::string::npos);

  auto found = load_stake_candidate(c, key(1, 7));
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->node, 7);
  EXPECT_FALSE(load_stake_candidate(c, key(1, 99))->has_value());
  EXPECT_EQ(**candidate_with_voting_key(c, key(2, 0)), key(1, 0));
  EXPECT_FALSE(candidate_with_voting_key(c, key(2, 99))->has_value());
}

TEST(StakeRegistry, Approvers) {
  Connection c = registry();
  ASSERT_TRUE(add_stake_approver(c, {key(5, 1), key(5, 2), key(5, 1)}));
  ASSERT_TRUE(add_stake_approver(c, {key(5, 2)}));  // already present: skipped
  auto st = c.prepare("SELECT count(*) FROM stake_approvers");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_int64(0), 2);
  EXPECT_TRUE(*stake_approver_exists(c, key(5, 1)));
  EXPECT_FALSE(*stake_approver_exists(c, key(5, 3)));
}

TEST(StakeRegistry, DamagedRowsAreErrors) {
  struct Case {
    const char* update;
    const char* error;
  } cases[] = {
      {"UPDATE stake_candidates SET operator=X'01'", "stored operator"},
      {"UPDATE stake_candidates SET voting_key=X'01'", "stored voting key"},
      {"UPDATE stake_candidates SET payout=X''", "stored payout"},
      {"UPDATE stake_candidates SET node=65536", "stored node"},
      {"UPDATE stake_candidates SET node=-1", "stored node"},
      {"UPDATE stake_candidates SET bonded='-1'", "stored bonded amount: invalid digit found in string"},
      {"UPDATE stake_candidates SET unbonding='18446744073709551616'",
       "stored unbonding amount: number too large to fit in target type"},
  };
  for (const auto& k : cases) {
    Connection c = registry();
    ASSERT_TRUE(insert_stake_candidate(c, candidate(1, 1)));
    ASSERT_TRUE(c.execute_batch(k.update));
    auto all = list_stake_candidates(c);
    ASSERT_FALSE(all) << k.update;
    EXPECT_EQ(all.error().text(), k.error) << k.update;
  }
  // Amounts of this table are read by value: a "+" and leading zeros pass.
  Connection c = registry();
  ASSERT_TRUE(insert_stake_candidate(c, candidate(1, 1)));
  ASSERT_TRUE(c.execute_batch("UPDATE stake_candidates SET bonded='+0010', approved=5"));
  auto all = list_stake_candidates(c);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].bonded, 10u);
  EXPECT_TRUE((*all)[0].approved);
}

}  // namespace
}  // namespace pb
