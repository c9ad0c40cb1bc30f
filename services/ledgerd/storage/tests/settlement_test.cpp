#include <gtest/gtest.h>

#include "storage_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;

constexpr int64_t R0 = 2'000'000;
constexpr uint64_t T0 = R0 * 60;

Bytes sr(int64_t r) {
  Writer w;
  w.bytes("Sr").be64(static_cast<uint64_t>(r));
  return std::move(w).take();
}
Bytes sm(const Key32& p, int64_t s, uint64_t slash) {
  Writer w;
  w.bytes("Sm").bytes(ByteView(p)).be64(static_cast<uint64_t>(s)).be64(slash);
  return std::move(w).take();
}
Bytes sx(const Key32& to, uint64_t amount) {
  Writer w;
  w.bytes("Sx").bytes(ByteView(storage_program_id())).bytes(ByteView(to)).be64(amount);
  return std::move(w).take();
}
Bytes sc(const Hash32& id) {
  Writer w;
  w.bytes("Sc").bytes(ByteView(id));
  return std::move(w).take();
}
Hash32 effects(const std::vector<Bytes>& records) {
  EffectsHasher h;
  for (const Bytes& r : records) h.feed(r);
  return h.finalize();
}

std::optional<int64_t> settled(StorageLedger& l) {
  auto st = l.c.prepare("SELECT settled FROM storage2_state WHERE id=1").value();
  if (!st.step().value()) return std::nullopt;
  return st.column_int64(0).value();
}

// A deal row written straight into the table (start and end NULL while pending).
void insert_deal(StorageLedger& l, const Hash32& id, const Key32& owner, const Key32& provider, uint64_t price,
                 int64_t rounds, int64_t opened, std::optional<int64_t> start, std::optional<int64_t> end,
                 int64_t state) {
  auto st = l.c.prepare(
                   "INSERT INTO storage2_deals(id,owner,provider,root,size,class,price,rounds,opened,start,end,state) "
                   "VALUES(?1,?2,?3,?4,300,0,?5,?6,?7,?8,?9,?10)")
                .value();
  PB_CHECK(st.bind_blob(1, id) && st.bind_blob(2, owner) && st.bind_blob(3, provider) && st.bind_blob(4, id) &&
               st.bind_text(5, decimal_text(price)) && st.bind_int64(6, rounds) && st.bind_int64(7, opened),
           "bind");
  PB_CHECK((start ? st.bind_int64(8, *start) : st.bind_null(8)).has_value(), "bind start");
  PB_CHECK((end ? st.bind_int64(9, *end) : st.bind_null(9)).has_value(), "bind end");
  PB_CHECK(st.bind_int64(10, state) && st.run(), "insert deal");
}

TEST(StorageSettlement, FirstBlockThenNothingUntilTheNextRound) {
  for (const uint64_t t0 : {T0, uint64_t{0}}) {  // also on a clock that has just started
    StorageLedger l;
    const int64_t r0 = storage_round(t0);
    l.begin_block(t0 + 1);
    EXPECT_EQ(l.hasher.finalize(), effects({sr(r0)}));
    EXPECT_EQ(settled(l), r0 - 2);
    EXPECT_EQ(round_seed(l.c, r0).value(), StorageLedger::block_hash(1));

    l.begin_block(t0 + 59);
    EXPECT_EQ(l.hasher.finalize(), effects({}));
    EXPECT_EQ(round_seed(l.c, r0).value(), StorageLedger::block_hash(1));  // the first block's hash stays
    EXPECT_EQ(settled(l), r0 - 2);

    l.begin_block(t0 + 60);
    EXPECT_EQ(l.hasher.finalize(), effects({sr(r0 + 1)}));
    EXPECT_EQ(settled(l), r0 - 1);
  }
}

// Four providers (ordered by key) serve deals only in R0 + 1, which has a seed and whose next round
// has one too; the block of R0 + 3 settles it.
TEST(StorageSettlement, SlashTable) {
  StorageLedger l;
  const Key32 owner = filled<32>(0x0a);
  const Key32 p1 = filled<32>(0x10), p2 = filled<32>(0x20), p3 = filled<32>(0x30), p4 = filled<32>(0x40);
  for (int64_t r = 0; r < 3; ++r) l.begin_block(T0 + static_cast<uint64_t>(r) * 60);

  // p1 proved the round (its rent already paid); p2 serves two deals; p3's deposit is below its
  // rent; p4's deposit is gone.
  const struct {
    Key32 provider;
    uint64_t deposit;
    std::vector<uint64_t> prices;
  } providers[] = {{p1, 50, {7}}, {p2, 100, {5, 6}}, {p3, 4, {9}}, {p4, 0, {9}}};
  uint64_t pool = 0;
  uint8_t next_id = 0xa0;
  std::vector<std::pair<Hash32, uint64_t>> deals;  // id and refund, in id order
  for (const auto& p : providers) {
    ASSERT_TRUE(set_provider_deposit(l.c, p.provider, p.deposit).has_value());
    pool += p.deposit;
    for (uint64_t price : p.prices) {
      const Hash32 id = filled<32>(next_id++);
      insert_deal(l, id, owner, p.provider, price, 1, R0, R0 + 1, R0 + 2, 1);
      const uint64_t refund = p.provider == p1 ? 0 : price;
      pool += refund;
      deals.emplace_back(id, refund);
    }
  }
  {
    auto st = l.c.prepare("INSERT INTO storage2_proven(provider,round) VALUES(?1,?2)").value();
    ASSERT_TRUE(st.bind_blob(1, p1) && st.bind_int64(2, R0 + 1) && st.run());
  }
  l.fund(storage_program_id(), pool);
  const uint128 supply = l.totals.supply;
  ASSERT_EQ(l.owed(), pool);

  l.begin_block(T0 + 180);
  std::vector<Bytes> want{sr(R0 + 3), sm(p2, R0 + 1, 11), sm(p3, R0 + 1, 4), sm(p4, R0 + 1, 0)};
  for (const auto& [id, refund] : deals) {
    if (refund) want.push_back(sx(owner, refund));
    want.push_back(sc(id));
  }
  EXPECT_EQ(l.hasher.finalize(), effects(want));
  EXPECT_EQ(provider_deposit(l.c, p1).value(), 50u);
  EXPECT_EQ(provider_deposit(l.c, p2).value(), 89u);
  EXPECT_EQ(provider_deposit(l.c, p3).value(), 0u);
  EXPECT_EQ(provider_deposit(l.c, p4).value(), 0u);
  EXPECT_EQ(l.totals.supply, supply - 15);
  EXPECT_EQ(l.totals.burned, 15u);
  EXPECT_EQ(l.balance(owner), 29u);
  EXPECT_EQ(l.pool(), 139u);
  EXPECT_EQ(l.owed(), 139u);
  EXPECT_EQ(settled(l), R0 + 1);
}

// After the first block of R0 nothing runs until R0 + 5: rounds R0 − 1 .. R0 + 3 are settled in one
// block, oldest first, whatever the ids' order. Only R0 has a seed, and R0 + 1 has none, so nobody is
// slashed, though the provider never proved; deals still close and pending ones are refunded.
TEST(StorageSettlement, GapSettlesInAscendingOrderWithoutSeeds) {
  StorageLedger l;
  const Key32 owner = filled<32>(0x0a), provider = filled<32>(0x0b);
  l.begin_block(T0);
  ASSERT_TRUE(set_provider_deposit(l.c, provider, 1'000).has_value());
  const Hash32 a = filled<32>(0xf0), e = filled<32>(0xe8), b = filled<32>(0xe0), c = filled<32>(0x10),
               d = filled<32>(0x05);
  insert_deal(l, a, owner, provider, 3, 2, R0 - 5, R0 - 1, R0 + 1, 1);               // ends with R0: 2 unproven rounds
  insert_deal(l, e, owner, provider, 4, 2, R0 - 2, R0 + 1, R0 + 1, 1);               // ended by its owner at its start
  insert_deal(l, b, owner, provider, 5, 3, R0 - 1, R0, R0 + 3, 1);                   // ends with R0 + 2
  insert_deal(l, c, owner, provider, 7, 2, R0 - 8, std::nullopt, std::nullopt, 0);   // window ends with R0 + 2
  insert_deal(l, d, owner, provider, 11, 1, R0 - 7, std::nullopt, std::nullopt, 0);  // and with R0 + 3
  l.fund(storage_program_id(), 1'000 + 6 + 15 + 14 + 11);
  ASSERT_EQ(l.owed(), l.pool());

  l.begin_block(T0 + 300);
  EXPECT_EQ(l.hasher.finalize(), effects({sr(R0 + 5), sc(e), sx(owner, 6), sc(a), sx(owner, 15), sc(b), sx(owner, 14),
                                          sc(c), sx(owner, 11), sc(d)}));
  EXPECT_EQ(settled(l), R0 + 3);
  EXPECT_EQ(provider_deposit(l.c, provider).value(), 1'000u);
  EXPECT_EQ(l.totals.burned, 0u);
  EXPECT_EQ(l.pool(), 1'000u);
  EXPECT_EQ(l.owed(), 1'000u);
}

TEST(StorageSettlement, PendingDealRefundedWithRoundOpenedPlusTen) {
  StorageLedger l;
  const Key32 owner = filled<32>(0x0a), provider = filled<32>(0x0b);
  const Hash32 deal = filled<32>(0x33);
  l.begin_block(T0);
  insert_deal(l, deal, owner, provider, 6, 4, R0, std::nullopt, std::nullopt, 0);
  l.fund(storage_program_id(), 24);
  // The block of R0 + 11 settles R0 + 9; the block of R0 + 12 settles R0 + 10.
  for (int64_t r = 1; r <= 11; ++r) l.begin_block(T0 + static_cast<uint64_t>(r) * 60);
  EXPECT_EQ(load_storage_deal(l.c, deal).value()->state, 0);
  EXPECT_EQ(l.balance(owner), 0u);
  l.begin_block(T0 + 12 * 60);
  EXPECT_EQ(load_storage_deal(l.c, deal).value()->state, 2);
  EXPECT_EQ(l.balance(owner), 24u);
  EXPECT_EQ(l.hasher.finalize(), effects({sr(R0 + 12), sx(owner, 24), sc(deal)}));
}

// Refunds of the settlement have no transaction to refuse: what the owner's balance cannot take
// below 2^64 is burned, and the records stay those of any other owner. Deal A ends with R0 with 2
// unproven rounds at 3 (6 back); pending deal C's window ends with R0 + 2 (14 back).
TEST(StorageSettlement, RefundsPastTheTopAreBurned) {
  const struct {
    uint64_t room;  // below the top
    uint64_t burned;
  } cases[] = {{21, 0}, {20, 0}, {19, 1}, {5, 15}, {0, 20}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.room);
    StorageLedger l;
    const Key32 owner = filled<32>(0x0a), provider = filled<32>(0x0b);
    const Hash32 a = filled<32>(0xf0), c = filled<32>(0x10);
    l.begin_block(T0);
    insert_deal(l, a, owner, provider, 3, 2, R0 - 5, R0 - 1, R0 + 1, 1);
    insert_deal(l, c, owner, provider, 7, 2, R0 - 8, std::nullopt, std::nullopt, 0);
    l.fund(storage_program_id(), 20);
    l.fund(owner, UINT64_MAX - k.room);
    const uint128 coins = l.totals.supply + l.totals.burned;

    l.begin_block(T0 + 300);
    EXPECT_EQ(l.hasher.finalize(), effects({sr(R0 + 5), sx(owner, 6), sc(a), sx(owner, 14), sc(c)}));
    EXPECT_EQ(l.balance(owner), UINT64_MAX - k.room + (20 - k.burned));
    EXPECT_EQ(l.pool(), 0u);
    EXPECT_EQ(l.totals.burned, k.burned);
    EXPECT_EQ(l.totals.supply + l.totals.burned, coins);
    EXPECT_EQ(l.sum_of_balances(), l.totals.supply);
    EXPECT_EQ(load_storage_deal(l.c, c).value()->state, 2);
  }
}

TEST(StorageSettlement, PayFromPool) {
  StorageLedger l;
  const Key32 from = filled<32>(0x01), to = filled<32>(0x02);
  EffectsHasher h;
  ASSERT_TRUE(pay_from_pool(l.c, h, from, to, 0, l.totals).has_value());
  EXPECT_EQ(load_account(l.c, to).value(), std::nullopt);  // nothing read or written
  EXPECT_EQ(h.finalize(), effects({}));
  EXPECT_EQ(pay_from_pool(l.c, h, from, to, 1, l.totals).error().message(), "storage pool short");
  l.fund(from, 10);
  ASSERT_TRUE(pay_from_pool(l.c, h, from, to, 4, l.totals).has_value());
  EXPECT_EQ(l.balance(from), 6u);
  EXPECT_EQ(l.balance(to), 4u);
  Writer w;
  w.bytes("Sx").bytes(ByteView(from)).bytes(ByteView(to)).be64(4);
  EXPECT_EQ(h.finalize(), effects({std::move(w).take()}));
  // A receiver that cannot take the whole amount gets what fits; the rest is burned, and the record
  // still names the amount that left the pool.
  ASSERT_TRUE(store_account(l.c, to, UINT64_MAX - 1, 3).has_value());
  const SupplyTotals before = l.totals;
  ASSERT_TRUE(pay_from_pool(l.c, h, from, to, 5, l.totals).has_value());
  EXPECT_EQ(l.balance(from), 1u);
  EXPECT_EQ(load_account(l.c, to).value(), (AccountState{UINT64_MAX, 3}));
  EXPECT_EQ(l.totals.supply, before.supply - 4);
  EXPECT_EQ(l.totals.burned, before.burned + 4);
}

TEST(StorageSettlement, DamagedRowsAreInternalErrors) {
  StorageLedger l;
  l.begin_block(T0);
  ASSERT_TRUE(l.c.execute_batch("INSERT INTO storage2_deals VALUES(X'01',X'02',X'03',X'04',1,0,'1',1,0,NULL,NULL,0)")
                  .has_value());
  EffectsHasher h;
  auto r = settle_storage_rounds(l.c, T0 + 60, filled<32>(1), h, l.totals);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "id");
}

}  // namespace
}  // namespace pb
