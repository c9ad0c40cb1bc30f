#include "ledgerd/engine/fees.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {
namespace {

// b3sum --derive-key "ZOLT private bank block v1" over nothing, and over "F" ‖ 32 × 0xab ‖ 499 (u64 BE).
constexpr const char* kEmptyEffects = "733ee44b0fc02b06045c7d412e8052a06eb587c2d85f90ff2bddd52eb7d28c4c";
constexpr const char* kShare499Effects = "11b38a9f6c84f5417d24ec8e22b3f113dd3e35413d5e32fb651f285ace14dd21";

Key32 payout_id() {
  Key32 k;
  k.fill(0xab);
  return k;
}

struct FeeLedger {
  db::Connection c = [] {
    auto conn = db::Connection::open_memory();
    PB_CHECK(conn && create_core_schema(*conn) && create_chain_params_schema(*conn), "fee ledger");
    return std::move(*conn);
  }();
  void percent(uint64_t p) {
    const VoterPayout payouts[] = {{3, payout_id()}};
    ASSERT_TRUE(store_fee_params(c, 500, p, payouts));
  }
  uint64_t payout_balance() {
    auto a = load_account(c, payout_id());
    return a && *a ? (*a)->balance : 0;
  }
  bool payout_exists() { return load_account(c, payout_id())->has_value(); }
};

TEST(Fees, SplitBetweenProposerAndBurn) {
  struct Case {
    const char* what;
    std::optional<uint64_t> percent;  // none: no parameter rows at all
    bool with_payout;
    uint64_t fee, share;
  } cases[] = {
      {"no parameters: all burned", std::nullopt, true, 999, 0},
      {"half, rounded down", 50, true, 999, 499},
      {"everything to the proposer", 100, true, 999, 999},
      {"zero percent", 0, true, 999, 0},
      {"no payout account", 50, false, 999, 0},
      {"zero fee", 50, true, 0, 0},
      {"largest fee, product in 128 bits", 100, true, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& k : cases) {
    FeeLedger l;
    if (k.percent) l.percent(*k.percent);
    SupplyTotals totals{static_cast<uint128>(UINT64_MAX) * 4, 10};
    EffectsHasher h;
    ASSERT_TRUE(distribute_fee(l.c, k.fee, k.with_payout ? std::optional(payout_id()) : std::nullopt, totals, h))
        << k.what;
    const uint64_t burn = k.fee - k.share;
    EXPECT_EQ(totals.supply, static_cast<uint128>(UINT64_MAX) * 4 - burn) << k.what;
    EXPECT_EQ(totals.burned, 10 + static_cast<uint128>(burn)) << k.what;
    EXPECT_EQ(l.payout_balance(), k.share) << k.what;
    EXPECT_EQ(l.payout_exists(), k.share != 0) << k.what;  // untouched without a share
    if (k.share == 0) EXPECT_EQ(to_hex(h.finalize()), kEmptyEffects) << k.what;
  }
}

TEST(Fees, ShareRecordBytes) {
  FeeLedger l;
  l.percent(50);
  SupplyTotals totals{1'000'000, 0};
  EffectsHasher h;
  ASSERT_TRUE(distribute_fee(l.c, 999, payout_id(), totals, h));
  EXPECT_EQ(to_hex(h.finalize()), kShare499Effects);
  // An existing account keeps its nonce and gains the share.
  ASSERT_TRUE(store_account(l.c, payout_id(), 1, 7));
  ASSERT_TRUE(distribute_fee(l.c, 999, payout_id(), totals, h));
  EXPECT_EQ(**load_account(l.c, payout_id()), (AccountState{500, 7}));
}

TEST(Fees, InternalErrors) {
  {
    FeeLedger l;
    SupplyTotals totals{499, 0};
    EffectsHasher h;
    auto r = distribute_fee(l.c, 500, std::nullopt, totals, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "supply underflow");
  }
  {
    FeeLedger l;
    SupplyTotals totals{1000, ~uint128{0} - 10};
    EffectsHasher h;
    auto r = distribute_fee(l.c, 11, std::nullopt, totals, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "burn overflow");
  }
  {
    // A stored percent above 100 would credit more than the fee: refused instead of minting.
    FeeLedger l;
    ASSERT_TRUE(l.c.execute_batch("INSERT INTO chain_params(name,value) VALUES('fee_leader_percent','101')"));
    SupplyTotals totals{1000, 0};
    EffectsHasher h;
    auto r = distribute_fee(l.c, 100, payout_id(), totals, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "leader share above 100%");
    EXPECT_EQ(totals.supply, 1000u);
  }
}

// The share is paid even for a failed transaction, so a payout account near the top cannot refuse
// anything: it takes what fits and the rest is burned, the record still naming the whole share.
TEST(Fees, ShareBeyondTheTopOfThePayoutBalanceIsBurned) {
  struct Case {
    const char* what;
    uint64_t balance;   // of the payout account before
    uint64_t credited;  // of the share of 499
  } cases[] = {
      {"fits with one unit to spare", UINT64_MAX - 500, 499},
      {"fits exactly", UINT64_MAX - 499, 499},
      {"one unit too many", UINT64_MAX - 498, 498},
      {"room for 400", UINT64_MAX - 400, 400},
      {"already at the top", UINT64_MAX, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FeeLedger l;
    l.percent(50);
    ASSERT_TRUE(store_account(l.c, payout_id(), k.balance, 9));
    // The supply holds this balance and the 999 the payer has just been charged.
    const uint128 supply = uint128{k.balance} + 999 + 1'000;
    SupplyTotals totals{supply, 7};
    EffectsHasher h;
    ASSERT_TRUE(distribute_fee(l.c, 999, payout_id(), totals, h));
    EXPECT_EQ(**load_account(l.c, payout_id()), (AccountState{k.balance + k.credited, 9}));
    EXPECT_EQ(totals.supply, supply - (999 - k.credited));
    EXPECT_EQ(totals.burned, 7 + uint128{999 - k.credited});
    EXPECT_EQ(totals.supply - uint128{k.balance + k.credited}, 1'000u);  // the other balances
    EXPECT_EQ(to_hex(h.finalize()), kShare499Effects);
  }
}

TEST(Fees, PayoutAccounts) {
  FeeLedger l;
  l.percent(10);
  EXPECT_EQ(payout_account(l.c, 3).value(), payout_id());
  EXPECT_FALSE(payout_account(l.c, 4).value().has_value());
  ASSERT_TRUE(l.c.execute_batch("INSERT INTO voter_payouts(voter,account) VALUES(5,X'0102')"));
  auto bad = payout_account(l.c, 5);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("stored payout account"), std::string::npos);
}

}  // namespace
}  // namespace pb
