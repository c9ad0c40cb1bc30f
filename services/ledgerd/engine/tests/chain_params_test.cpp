/*
 * Checks how chain parameters are kept as text and read back as unsigned 64-bit numbers, and how
 * store_fee_params writes the fee, the leader's share and the voter payouts. Both tests start from
 * params_db, an in-memory database with the tables created but no rows.
 */
#include <gtest/gtest.h>

#include "ledgerd/engine/chain_params.hpp"

namespace pb {
namespace {

db::Connection params_db() {
  auto c = db::Connection::open_memory();
  // Creating the schema twice shows that it can run again over tables that already exist.
  EXPECT_TRUE(create_chain_params_schema(*c));
  EXPECT_TRUE(create_chain_params_schema(*c));
  return std::move(*c);
}

TEST(ChainParams, DefaultsAndStoredValues) {
  db::Connection c = params_db();
  // With no row stored the fee falls back to 500, while a plain chain_param lookup succeeds with
  // an empty value. Both checks must come before the loop below stores a fee.
  EXPECT_EQ(*load_fee_per_signature(c), 500u);
  EXPECT_FALSE(chain_param(c, "fee_leader_percent")->has_value());
  struct Case {
    const char* stored;
    std::optional<uint64_t> value;
    const char* error;
  } cases[] = {
      {"+7", 7, nullptr},
      {"007", 7, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"-7", std::nullopt, "stored chain parameter: invalid digit found in string"},
      {"7.0", std::nullopt, "stored chain parameter: invalid digit found in string"},
      {" 7", std::nullopt, "stored chain parameter: invalid digit found in string"},
      {"", std::nullopt, "stored chain parameter: cannot parse integer from empty string"},
      {"18446744073709551616", std::nullopt, "stored chain parameter: number too large to fit in target type"},
  };
  for (const auto& k : cases) {
    // The rounds share one name, so the row has to be replaced; a plain insert would fail from the
    // second round on.
    auto st = c.prepare("INSERT OR REPLACE INTO chain_params(name,value) VALUES('fee_per_signature',?1)");
    ASSERT_TRUE(st->bind_text(1, k.stored));
    ASSERT_TRUE(st->run());
    auto fee = load_fee_per_signature(c);
    if (k.value) {
      ASSERT_TRUE(fee) << k.stored;
      EXPECT_EQ(*fee, *k.value);
    } else {
      ASSERT_FALSE(fee) << k.stored;
      EXPECT_EQ(fee.error().text(), k.error);
    }
  }
}

TEST(ChainParams, StoreFeeParams) {
  db::Connection c = params_db();
  Key32 a{}, b{};
  a[0] = 1;
  b[0] = 2;
  const VoterPayout payouts[] = {{10, a}, {2, b}};
  // Above 100 %: refused before anything is written.
  EXPECT_EQ(store_fee_params(c, 7, 101, payouts).error().text(), "leader share above 100%");
  // The two counts are added so that one zero covers both tables.
  EXPECT_EQ(c.query_int64("SELECT (SELECT count(*) FROM chain_params)+(SELECT count(*) FROM voter_payouts)").value(),
            0);

  ASSERT_TRUE(store_fee_params(c, 7, 100, payouts));
  EXPECT_EQ(*load_fee_per_signature(c), 7u);
  EXPECT_EQ(**chain_param(c, "fee_leader_percent"), 100u);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM chain_params WHERE value IN ('7','100')").value(), 2);
  // hex(zeroblob(31)) is 62 zeros, so the whole 32-byte account is compared, along with the voter
  // it belongs to.
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM voter_payouts WHERE voter=10 AND hex(account)='01'||hex(zeroblob(31))")
                .value(),
            1);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM voter_payouts WHERE voter=2 AND hex(account)='02'||hex(zeroblob(31))")
                .value(),
            1);
  // Plain inserts: a second store meets the existing rows.
  auto again = store_fee_params(c, 7, 1, {});
  ASSERT_FALSE(again);
  // The share of 1 is within range and there are no payouts, so the failure can only come from the
  // parameter rows.
  EXPECT_NE(again.error().text().find("UNIQUE constraint failed: chain_params.name"), std::string::npos);
}

}  // namespace
}  // namespace pb
