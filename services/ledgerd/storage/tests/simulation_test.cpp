#include <gtest/gtest.h>

#include <random>

#include "storage_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;

constexpr int64_t R0 = 3'000'000;

struct DealView {
  Hash32 id{};
  Key32 owner{}, provider{};
  int64_t state = 0, opened = 0;
  std::optional<int64_t> start, end;
};

std::vector<DealView> all_deals(StorageLedger& l) {
  std::vector<DealView> out;
  auto st = l.c.prepare("SELECT id,owner,provider,state,opened,start,end FROM storage2_deals ORDER BY id").value();
  while (st.step().value()) {
    DealView d;
    d.id = st.column_blob32(0).value();
    d.owner = st.column_blob32(1).value();
    d.provider = st.column_blob32(2).value();
    d.state = st.column_int64(3).value();
    d.opened = st.column_int64(4).value();
    if (st.column_type(5) != SQLITE_NULL) d.start = st.column_int64(5).value();
    if (st.column_type(6) != SQLITE_NULL) d.end = st.column_int64(6).value();
    out.push_back(d);
  }
  return out;
}

// Two providers and three owners over 60 rounds, with rounds without blocks, rounds of several
// blocks, deals opened, accepted (some too late), ended early, proven or left unproven, and
// withdrawals. After every block: no coin is made or lost (supply + burned stays the genesis
// supply, and the balances add up to the supply) and the pool holds exactly what it owes.
TEST(StorageSimulation, BooksBalanceAfterEveryBlock) {
  StorageLedger l;
  std::mt19937_64 rng(20261217);
  const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  const SigningKey providers[] = {key_of(3), key_of(4)};
  const SigningKey owners[] = {key_of(1), key_of(2), key_of(5)};
  for (const auto& k : providers) l.fund(k.public_key(), 1'000 * kCoin);
  for (const auto& k : owners) l.fund(k.public_key(), 1'000 * kCoin);
  const uint128 genesis_supply = l.totals.supply;
  const auto check_books = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(l.totals.supply + l.totals.burned, genesis_supply);
    ASSERT_EQ(l.sum_of_balances(), l.totals.supply);
    ASSERT_EQ(static_cast<uint128>(l.pool()), static_cast<uint128>(l.owed()));
  };

  uint64_t proofs = 0, fees = 0;
  for (int64_t r = R0; r < R0 + 60; ++r) {
    if (r > R0 && chance(15)) continue;  // a round without blocks
    const int blocks = chance(30) ? 2 : 1;
    for (int b = 0; b < blocks; ++b) {
      l.begin_block(static_cast<uint64_t>(r) * 60 + static_cast<uint64_t>(b) * 20);
      check_books("after the settlement");
      const auto run = [&](const SigningKey& k, const std::vector<StorageInstruction>& ins) {
        const V1TxResult res = l.run(k, ins);
        fees += kFee;
        return res.code == 0;
      };
      if (r == R0 && b == 0) {
        for (const auto& p : providers) ASSERT_TRUE(run(p, {deposit_ins(MIN_PROVIDER_DEPOSIT + 500)}));
      }
      // Proofs of the previous round (a provider that skips one is slashed when it is settled).
      for (const auto& p : providers) {
        const Key32& id = p.public_key();
        if (!round_seed(l.c, r - 1).value() || provider_deals_in_round(l.c, id, r - 1).value().empty() ||
            count_proven_rounds(l.c, id, r - 1, r).value() > 0 || chance(30)) {
          continue;
        }
        ASSERT_TRUE(run(p, l.full_proof(id, r - 1)));
        ++proofs;
      }
      for (const auto& o : owners) {
        if (chance(40)) {
          const auto& p = providers[rng() % 2];
          // Slashing may have taken the provider below the minimum: it tops its deposit up first.
          const uint64_t held = provider_deposit(l.c, p.public_key()).value().value_or(0);
          if (held < MIN_PROVIDER_DEPOSIT) {
            ASSERT_TRUE(run(p, {deposit_ins(MIN_PROVIDER_DEPOSIT - held + 200)}));
          }
          l.open_deal(o, p.public_key(), static_cast<uint32_t>(1 + rng() % 2'000), 1 + rng() % 40,
                      static_cast<uint32_t>(1 + rng() % 6));
          fees += kFee;
        }
      }
      for (const DealView& d : all_deals(l)) {
        const SigningKey* p = d.provider == providers[0].public_key() ? &providers[0] : &providers[1];
        if (d.state == 0 && chance(25)) {
          EXPECT_EQ(run(*p, {accept_ins(d.id)}), r <= d.opened + ACCEPT_WINDOW);
        } else if (d.state != 2 && chance(4)) {
          for (const auto& o : owners) {
            if (o.public_key() == d.owner) {
              EXPECT_TRUE(run(o, {end_ins(d.id)}));
            }
          }
        }
      }
      if (chance(10)) run(providers[rng() % 2], {withdraw_ins(rng() % 300)});
      check_books("after the transactions");
    }
  }
  // The walk reached what it is meant to test.
  EXPECT_GT(proofs, 5u);
  EXPECT_GT(l.totals.burned, fees * 9 / 10);  // slashing burned something beyond the fees' share
  uint64_t closed = 0;
  for (const DealView& d : all_deals(l)) closed += d.state == 2;
  EXPECT_GT(closed, 5u);
}

}  // namespace
}  // namespace pb
