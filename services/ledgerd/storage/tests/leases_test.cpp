#include <gtest/gtest.h>

#include "lease_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;

std::string rep32(int v) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(v);
  return s + "]";
}

Live golden_new_lease() {
  Live l;
  l.owner = filled<32>(1);
  l.provider = filled<32>(2);
  l.pointer = filled<32>(3);
  l.root = filled<32>(4);
  l.bytes = 1'025;
  l.expires = 1'700'000'250;
  l.period = 60;
  l.rounds = 4;
  l.rent = 120;
  l.held = 480;
  l.deposit = 1'000;
  l.due = 1'700'000'010;
  l.creator = true;
  l.epoch = 7;
  l.record_link = filled<32>(5);
  return l;
}

// The stored text, written out by hand; the hashes in record S from b3sum of those texts.
TEST(LeaseStore, GoldenTextAndRecordS) {
  const Live fresh = golden_new_lease();
  const std::string text =
      "{\"owner\":" + rep32(1) + ",\"provider\":" + rep32(2) + ",\"pointer\":" + rep32(3) + ",\"root\":" + rep32(4) +
      ",\"bytes\":1025,\"expires\":1700000250,\"period\":60,\"rounds\":4,\"rent\":120,\"held\":480,"
      "\"deposit\":1000,\"round\":0,\"due\":1700000010,\"seed\":null,\"proved\":false,"
      "\"full_window\":false,\"observed\":false,\"issued_height\":0,\"creator\":true,\"epoch\":7,"
      "\"record_link\":" +
      rep32(5) + ",\"successor\":null}";
  EXPECT_EQ(lease_text(fresh), text);
  EXPECT_EQ(parse_lease_text(text).value(), fresh);

  Live busy = fresh;
  busy.bytes = 8'192;
  busy.expires = UINT64_MAX;
  busy.period = 604'800;
  busy.rounds = 64;
  busy.rent = 4'838'400;
  busy.held = 0;
  busy.deposit = UINT64_MAX;
  busy.round = 63;
  busy.seed = filled<32>(255);
  busy.proved = busy.full_window = busy.observed = true;
  busy.issued_height = 12'345;
  busy.creator = false;
  busy.epoch = UINT32_MAX;
  busy.record_link = filled<32>(0);
  busy.successor = filled<32>(6);
  EXPECT_EQ(parse_lease_text(lease_text(busy)).value(), busy);
  EXPECT_EQ(parse_lease_text(" \n" + lease_text(busy) + "\t ").value(), busy);

  LeaseLedger l;
  const Hash32 id = filled<32>(0x99);
  ASSERT_TRUE(store_lease(l.c, id, fresh, l.hasher).has_value());
  ASSERT_TRUE(store_lease(l.c, filled<32>(0x98), busy, l.hasher).has_value());
  ASSERT_TRUE(store_lease(l.c, id, fresh, l.hasher).has_value());  // unchanged: S again
  const Hash32 fresh_hash = *hex32_any_case("c92037441c6d379e377a1e4a7e18abca65f320574da6b41352bb4a002f4720e5");
  const Hash32 busy_hash = *hex32_any_case("73fcf9731ac43c9b98d966bc7f86c4bbd9e8e77a8140aadba1c446ebfe4b4e6c");
  const auto s = [](const Hash32& id, const Hash32& h) {
    Writer w;
    w.u8('S').bytes(ByteView(id)).bytes(ByteView(h));
    return std::move(w).take();
  };
  EXPECT_EQ(l.hasher.finalize(), effects_of({s(id, fresh_hash), s(filled<32>(0x98), busy_hash), s(id, fresh_hash)}));
  EXPECT_EQ(load_lease(l.c, id).value(), fresh);
  EXPECT_EQ(count_leases(l.c).value(), 2u);
  // The due and observe columns: a seed out and not observed is looked at one block later.
  auto st = l.c.prepare("SELECT due, observe FROM storage_leases ORDER BY id").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_int64(0).value(), 1'700'000'010);
  EXPECT_EQ(st.column_int64(1).value(), 0);  // observed
  busy.observed = false;
  ASSERT_TRUE(store_lease(l.c, filled<32>(0x98), busy, l.hasher).has_value());
  st = l.c.prepare("SELECT observe FROM storage_leases WHERE id=?1").value();
  ASSERT_TRUE(st.bind_blob(1, filled<32>(0x98)).has_value());
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_int64(0).value(), 12'346);
}

TEST(LeaseStore, DamagedTextsAreRefused) {
  const std::string good = lease_text(golden_new_lease());
  const auto without = [&](std::string_view member) {
    std::string t = good;
    const size_t at = t.find(member);
    t.replace(at, member.size(), "\"zzz\":0,");
    return t;
  };
  for (const std::string& bad :
       {std::string("[]"), good + "x", good.substr(0, good.size() - 1), without("\"bytes\":1025,"),
        std::string(good).replace(good.find("\"rounds\":4"), 10, "\"rounds\":65536"),
        std::string(good).replace(good.find("\"proved\":false"), 14, "\"proved\":0"),
        std::string(good).replace(good.find("\"owner\":[1,"), 11, "\"owner\":[256,"),
        std::string(good).replace(good.find("\"seed\":null"), 11, "\"seed\":[1]")}) {
    EXPECT_FALSE(parse_lease_text(bad).has_value()) << bad;
  }
  LeaseLedger l;
  ASSERT_TRUE(l.c.execute_batch("INSERT INTO storage_leases VALUES(X'01',1,0,'{}')").has_value());
  EXPECT_FALSE(load_lease(l.c, Hash32{}).value().has_value());
}

// The view for the JSON-RPC: the 22 members in ascending order of their names.
TEST(LeaseStore, JsonViewKeepsNamesInOrder) {
  Live lease = golden_new_lease();
  lease.seed = filled<32>(7);
  const std::string text = lease_json(lease).dump();
  EXPECT_TRUE(text.starts_with(
      "{\"bytes\":1025,\"creator\":true,\"deposit\":1000,\"due\":1700000010,\"epoch\":7,"
      "\"expires\":1700000250,\"full_window\":false,\"held\":480,\"issued_height\":0,"
      "\"observed\":false,\"owner\":" +
      rep32(1) + ",\"period\":60,\"pointer\":" + rep32(3) + ",\"proved\":false,\"provider\":" + rep32(2) +
      ",\"record_link\":" + rep32(5) + ",\"rent\":120,\"root\":" + rep32(4) +
      ",\"round\":0,\"rounds\":4,\"seed\":" + rep32(7) + ",\"successor\":null}"))
      << text;
}

TEST(LeaseStore, ClockOnlyMovesForward) {
  LeaseLedger l;
  EXPECT_EQ(storage_clock_seconds(l.c).value(), 0u);
  ASSERT_TRUE(set_storage_clock(l.c, 100).has_value());
  ASSERT_TRUE(set_storage_clock(l.c, 100).has_value());
  EXPECT_EQ(set_storage_clock(l.c, 99).error().message(), "storage clock moved backwards");
  EXPECT_EQ(storage_clock_seconds(l.c).value(), 100u);
  ASSERT_TRUE(l.c.execute_batch("DELETE FROM storage_clock").has_value());
  EXPECT_FALSE(storage_clock_seconds(l.c).has_value());
}

TEST(LeaseStore, CreditAndSettleFailures) {
  LeaseLedger l;
  EXPECT_EQ(credit_lease_party(l.c, filled<32>(0x55), 0, nullptr).error().message(), "storage account missing");
  ASSERT_TRUE(store_account(l.c, filled<32>(0x55), UINT64_MAX - 1, 4).has_value());
  EXPECT_EQ(credit_lease_party(l.c, filled<32>(0x55), 2, nullptr).error().message(), "escrow balance overflow");
  ASSERT_TRUE(credit_lease_party(l.c, filled<32>(0x55), 1, nullptr).has_value());
  EXPECT_EQ(l.account(filled<32>(0x55)), (AccountState{UINT64_MAX, 4}));

  Live lease = golden_new_lease();
  lease.owner = l.owner.public_key();
  lease.provider = l.provider.public_key();
  EXPECT_EQ(settle_lease_round(l.c, Hash32{}, lease, l.hasher, nullptr).error().message(),
            "storage round already settled");
  lease.seed = filled<32>(1);
  lease.round = 4;
  EXPECT_EQ(settle_lease_round(l.c, Hash32{}, lease, l.hasher, nullptr).error().message(),
            "storage round already settled");
  lease.round = 3;
  lease.held = 119;
  EXPECT_EQ(settle_lease_round(l.c, Hash32{}, lease, l.hasher, nullptr).error().message(), "unfunded round");
}

TEST(LeaseStore, RoundSeedHashesTheHeightLittleEndian) {
  // printf '<32 bytes of 0xab><05 00 00 00 00 00 00 01>' | b3sum
  Bytes input(32, 0xab);
  const uint8_t height[8] = {5, 0, 0, 0, 0, 0, 0, 1};
  input.insert(input.end(), height, height + 8);
  EXPECT_EQ(lease_round_seed(filled<32>(0xab), 0x0100000000000005ull), blake3(input));
}

// One lease through its blocks: (what happens) → records of each block, balances, and the money
// check after every block. The lease: 1,025 bytes (rent 2 × 60 = 120 a round), 2 rounds of 60
// seconds from kNow + 10, deposit 50; it expires at kNow + 130.
TEST(LeaseLifecycle, Table) {
  struct Step {
    uint64_t at;                // block time − kNow
    bool prove_before = false;  // the provider proves the current round before this block
    std::function<std::vector<Bytes>(LeaseLedger&, const Hash32&)> records;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t owner_gain;     // over the owner's balance before the open
    uint64_t provider_gain;  // likewise (the deposit counts as lost until returned)
  };
  using L = LeaseLedger;
  const auto S = [](L& l, const Hash32& id) { return l.s_record(id); };
  const Case cases[] = {
      {"proved, then unproved and unobserved",
       {{10, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},
        {20, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},  // observed
        {70, true,
         [&](L& l, const Hash32& id) {
           return std::vector<Bytes>{r_record(id, 0, true, 0), S(l, id)};
         }},
        {130, false,
         [&](L&, const Hash32& id) {
           return std::vector<Bytes>{r_record(id, 1, false, 0), x_record(id, 0, 50)};
         }}},
       120,
       170},
      {"observed with a full window: the deposit pays the penalty, as far as it goes",
       {{10, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},
        {11, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},
        {70, false,
         [&](L& l, const Hash32& id) {
           return std::vector<Bytes>{r_record(id, 0, false, 50), S(l, id)};
         }},
        {71, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},
        {130, false,
         [&](L&, const Hash32& id) {
           return std::vector<Bytes>{r_record(id, 1, false, 0), x_record(id, 0, 0)};
         }}},
       240 + 50,
       0},
      {"the next block after the seed is already past due: unobserved, no penalty",
       {{10, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},
        {75, false,
         [&](L& l, const Hash32& id) {
           return std::vector<Bytes>{r_record(id, 0, false, 0), S(l, id)};
         }},
        {76, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},  // due 130, cut
        {130, false,
         [&](L&, const Hash32& id) {
           return std::vector<Bytes>{r_record(id, 1, false, 0), x_record(id, 0, 50)};
         }}},
       240,
       50},
      {"a late start cuts the last window: no penalty in it",
       {{50, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},  // due 110, full
        {51, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},
        {110, false,
         [&](L& l, const Hash32& id) {
           return std::vector<Bytes>{r_record(id, 0, false, 50), S(l, id)};
         }},
        {111, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},  // due 130, cut
        {130, false,
         [&](L&, const Hash32& id) {
           return std::vector<Bytes>{r_record(id, 1, false, 0), x_record(id, 0, 0)};
         }}},
       240 + 50,
       0},
      {"deleted at expiry with a round never run: its rent comes back in X",
       {{10, false, [&](L& l, const Hash32& id) { return std::vector<Bytes>{S(l, id)}; }},
        {200, false,
         [&](L&, const Hash32& id) {
           return std::vector<Bytes>{r_record(id, 0, false, 0), x_record(id, 120, 50)};
         }}},
       240,
       50},
      {"no block until after expiry: nothing was ever due, all comes back",
       {{500, false, [&](L&, const Hash32& id) { return std::vector<Bytes>{x_record(id, 240, 50)}; }}},
       240,
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseLedger l;
    l.block(kNow);
    const uint64_t owner0 = l.balance(l.owner.public_key()), provider0 = l.balance(l.provider.public_key());
    const Hash32 id = l.open_lease(l.terms(1'025, 60, 2, 50));
    EXPECT_EQ(l.balance(l.owner.public_key()), owner0 - 240);
    EXPECT_EQ(l.coins(), l.supply);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at);
      if (step.prove_before) {
        l.hasher = EffectsHasher();
        ASSERT_EQ(l.submit(l.honest_proof(id)), "");
      }
      l.block(kNow + step.at);
      EXPECT_EQ(l.hasher.finalize(), effects_of(step.records(l, id)));
      EXPECT_EQ(l.coins(), l.supply);
    }
    EXPECT_FALSE(load_lease(l.c, id).value().has_value());
    EXPECT_EQ(l.balance(l.owner.public_key()), owner0 - 240 + c.owner_gain);
    EXPECT_EQ(l.balance(l.provider.public_key()), provider0 - 50 + c.provider_gain);
  }
}

}  // namespace
}  // namespace pb

namespace pb {
namespace {

using namespace pb::testing;

// The pass pays out what leases hold, and no transaction is there to be refused: a payment past the
// top of an account's balance keeps what fits and burns the rest, the records unchanged. The lease
// (rent 120 a round for 2 rounds, deposit 50) gets its first seed at +10 and, never proven, is
// settled (the rent back to the owner) and deleted (the other 120 and the deposit back) at +200.
TEST(LeasePass, PaymentsPastTheTopAreBurned) {
  const struct {
    uint64_t owner_room, provider_room;  // below the top once the lease is open
    uint64_t burned;
  } cases[] = {
      {240, 50, 0},      // both end exactly at the top
      {239, 50, 1},      // the last unit of the owner's refund
      {100, 50, 140},    // 20 of the round's rent, all of the rest
      {240, 49, 1},      // a unit of the deposit
      {0, 0, 240 + 50},  // everything
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.owner_room << " " << k.provider_room);
    LeaseLedger l;
    l.block(kNow);
    const Hash32 id = l.open_lease(l.terms(1'025, 60, 2, 50));
    const Key32 owner = l.owner.public_key(), provider = l.provider.public_key();
    l.set_balance(owner, UINT64_MAX - k.owner_room);
    l.set_balance(provider, UINT64_MAX - k.provider_room);
    const uint128 coins = l.coins();
    ASSERT_EQ(coins, l.supply);
    l.block(kNow + 10);
    l.block(kNow + 200);
    EXPECT_EQ(l.hasher.finalize(), effects_of({r_record(id, 0, false, 0), x_record(id, 120, 50)}));
    EXPECT_FALSE(load_lease(l.c, id).value().has_value());
    EXPECT_EQ(l.balance(owner), UINT64_MAX - k.owner_room + std::min<uint64_t>(k.owner_room, 240));
    EXPECT_EQ(l.balance(provider), UINT64_MAX - k.provider_room + std::min<uint64_t>(k.provider_room, 50));
    EXPECT_EQ(l.burned, k.burned);
    EXPECT_EQ(l.supply + l.burned, coins);
    EXPECT_EQ(l.coins(), l.supply);
  }
}

// A due id that is not 32 bytes (a damaged database) fails the pass with the column reader's own
// text, which names the size and the statement, before any lease is visited.
TEST(LeasePass, ADamagedIdFailsWithTheColumnReadingError) {
  const struct {
    const char* id;
    const char* message;
  } cases[] = {
      {"X'0102'", "invalid blob size 2 at index 0 (id), expected 32 bytes"},
      {"zeroblob(33)", "invalid blob size 33 at index 0 (id), expected 32 bytes"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    LeaseLedger l;
    l.block(kNow);
    const Hash32 good = l.open_lease(l.terms());
    ASSERT_TRUE(l.c.execute_batch(std::string("INSERT INTO storage_leases VALUES(") + k.id + ",0,0,'{}')"));
    EffectsHasher h;
    SupplyTotals totals{l.supply, 0};
    const Status r = run_lease_pass(l.c, kNow + 10, 2, LeaseLedger::block_hash(2), h, totals);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_EQ(r.error().text(),
              std::string("SELECT id FROM storage_leases WHERE due<=?1 OR (observe>0 AND observe<=?2) ORDER BY id: ") +
                  k.message);
    EXPECT_EQ(h.finalize(), effects_of({}));
    EXPECT_EQ(load_lease(l.c, good).value()->seed, std::nullopt);
  }
}

// Leases due in the same block are visited in ascending id order, whatever order they were opened
// in; one waiting only to be observed is visited too.
TEST(LeasePass, VisitsDueLeasesInIdOrder) {
  LeaseLedger l;
  l.block(kNow);
  Hash32 a = l.open_lease(l.terms());
  Hash32 b = l.open_lease(l.terms(100));
  l.block(kNow + 10);
  const Hash32 low = std::min(a, b), high = std::max(a, b);
  EXPECT_EQ(l.hasher.finalize(), effects_of({l.s_record(low), l.s_record(high)}));
  EXPECT_EQ(load_lease(l.c, a).value()->seed, lease_round_seed(LeaseLedger::block_hash(2), 2));
  l.block(kNow + 11);
  EXPECT_TRUE(load_lease(l.c, a).value()->observed);
  EXPECT_TRUE(load_lease(l.c, b).value()->observed);
  l.block(kNow + 12);  // nothing due, nothing to observe
  EXPECT_EQ(l.hasher.finalize(), effects_of({}));
}

}  // namespace
}  // namespace pb
