#include <gtest/gtest.h>

#include <functional>

#include "storage_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;

constexpr int64_t R0 = 1'000'000;  // a round of a realistic clock
constexpr uint64_t T0 = R0 * 60;
constexpr uint64_t kMin = MIN_PROVIDER_DEPOSIT;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes record(char tag, std::initializer_list<ByteView> pieces) {
  Writer w;
  w.u8(static_cast<uint8_t>(tag));
  for (ByteView p : pieces) w.bytes(p);
  return std::move(w).take();
}
std::array<uint8_t, 8> be64v(uint64_t v) { return be64_bytes(v); }

// A provider P with 20 coins of deposit serving two deals of owner A (1,000 bytes at 7 a round and
// 300 bytes at 11, 5 rounds each) accepted in round R0, so both are active in R0 + 1 .. R0 + 5.
// Blocks have run in R0 and R0 + 1; the ledger stands at the first block of R0 + 2.
struct Serving {
  StorageLedger l;
  SigningKey a = key_of(1), p = key_of(3);
  Hash32 d1{}, d2{};
  Serving() {
    l.fund(a.public_key(), 100 * kCoin);
    l.fund(p.public_key(), 100 * kCoin);
    l.begin_block(T0);
    EXPECT_EQ(l.run(p, {deposit_ins(2 * kMin)}).code, 0u);
    d1 = l.open_deal(a, p.public_key(), 1000, 7, 5);
    d2 = l.open_deal(a, p.public_key(), 300, 11, 5);
    EXPECT_EQ(l.run(p, {accept_ins(d1), accept_ins(d2)}).code, 0u);
    l.begin_block(T0 + 60);
    l.begin_block(T0 + 120);
  }
  const Key32& provider() const { return p.public_key(); }
};

TEST(StorageProve, FourProvesOfFourPayTheSumOfPrices) {
  Serving s;
  const uint64_t before = s.l.balance(s.provider());
  const uint64_t pool = s.l.pool();
  EXPECT_EQ(s.l.run(s.p, s.l.full_proof(s.provider(), R0 + 1)), (V1TxResult{0, ""}));
  EXPECT_EQ(s.l.balance(s.provider()), before + 18 - kFee);
  EXPECT_EQ(s.l.pool(), pool - 18);
  EXPECT_EQ(count_proven_rounds(s.l.c, s.provider(), R0 + 1, R0 + 2).value(), 1u);
}

TEST(StorageProve, ChallengesCountAcrossProvesAndOnlyTheLastWrites) {
  Serving s;
  s.l.time = T0 + 120;
  DirectCall call(s.l, s.provider());
  for (uint8_t k = 0; k < 12; k += 4) {
    EXPECT_EQ(call.call(prove_ins(R0 + 1, s.l.openings(s.provider(), R0 + 1, k, 4))), "");
    EXPECT_EQ(call.ctx.pending_proof, (PendingProof{true, R0 + 1, static_cast<uint8_t>(k + 4)}));
    EXPECT_TRUE(call.ctx.change_log.empty());
    EXPECT_EQ(count_proven_rounds(s.l.c, s.provider(), R0 + 1, R0 + 2).value(), 0u);
  }
  // 12 answered: a fifth opening would be challenge 16.
  EXPECT_EQ(call.call(prove_ins(R0 + 1, s.l.openings(s.provider(), R0 + 1, 12, 4))), "");
  EXPECT_EQ(call.ctx.pending_proof, PendingProof{});
  EXPECT_EQ(call.ctx.change_log, record('P', {ByteView(s.provider()), be64v(R0 + 1), be64v(18)}));
  EXPECT_EQ(call.call(prove_ins(R0 + 1, s.l.openings(s.provider(), R0 + 1, 0, 1))), "round already proven");
}

TEST(StorageProve, RefusalsOfATransaction) {
  struct Case {
    const char* name;
    std::function<std::vector<StorageInstruction>(Serving&)> build;
    std::string log;
  };
  const Case cases[] = {
      {"three of four leave the proof unfinished",
       [](Serving& s) {
         auto ins = s.l.full_proof(s.provider(), R0 + 1);
         ins.pop_back();
         return ins;
       },
       "a storage proof must answer every challenge of its round"},
      {"a fifth prove",
       [](Serving& s) {
         auto ins = s.l.full_proof(s.provider(), R0 + 1);
         ins.push_back(prove_ins(R0 + 1, s.l.openings(s.provider(), R0 + 1, 0, 1)));
         return ins;
       },
       "action 4: round already proven"},
      {"more openings than challenges",
       [](Serving& s) {
         std::vector<StorageInstruction> ins;
         for (uint8_t k = 0; k < 12; k += 4) ins.push_back(prove_ins(R0 + 1, s.l.openings(s.provider(), R0 + 1, k, 4)));
         ins.push_back(prove_ins(R0 + 1, s.l.openings(s.provider(), R0 + 1, 12, 3)));
         ins.push_back(prove_ins(R0 + 1, s.l.openings(s.provider(), R0 + 1, 15, 2)));
         return ins;
       },
       "action 4: more openings than challenges"},
      {"a wrong chunk names the challenge, counted across proves",
       [](Serving& s) {
         auto ins = s.l.full_proof(s.provider(), R0 + 1);
         auto& o = std::get<StorageInstruction::Prove>(ins[1].value).openings[1];
         o.chunk = o.chunk == 0 ? 1 : 0;
         return ins;
       },
       "action 1: opening 5 answers another challenge"},
      {"a wrong deal",
       [](Serving& s) {
         auto ins = s.l.full_proof(s.provider(), R0 + 1);
         auto& o = std::get<StorageInstruction::Prove>(ins[2].value).openings[0];
         o.deal = o.deal == s.d1 ? s.d2 : s.d1;
         return ins;
       },
       "action 2: opening 8 answers another challenge"},
      {"a changed chunk byte",
       [](Serving& s) {
         auto ins = s.l.full_proof(s.provider(), R0 + 1);
         std::get<StorageInstruction::Prove>(ins[3].value).openings[3].data[0] ^= 1;
         return ins;
       },
       "action 3: opening 15 does not verify"},
      {"a proof of the current round",
       [](Serving& s) { return std::vector{prove_ins(R0 + 2, s.l.openings(s.provider(), R0 + 1, 0, 4))}; },
       "action 0: a round is proven during the next round"},
      {"a late proof", [](Serving& s) { return std::vector{prove_ins(R0, s.l.openings(s.provider(), R0 + 1, 0, 4))}; },
       "action 0: a round is proven during the next round"},
      {"a proof round at the top of the range",
       [](Serving& s) { return std::vector{prove_ins(UINT64_MAX, s.l.openings(s.provider(), R0 + 1, 0, 4))}; },
       "action 0: a round is proven during the next round"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serving s;
    const uint64_t before = s.l.balance(s.provider());
    const auto ins = c.build(s);
    EXPECT_EQ(s.l.run(s.p, ins), (V1TxResult{1, c.log}));
    EXPECT_EQ(s.l.balance(s.provider()), before - kFee);
    EXPECT_EQ(count_proven_rounds(s.l.c, s.provider(), R0 + 1, R0 + 2).value(), 0u);
  }
}

TEST(StorageProve, NoSeedOrNoDeals) {
  Serving s;
  {
    // Nobody applied a block in R0 + 3, so it has no seed and no challenges.
    s.l.begin_block(T0 + 240);
    DirectCall call(s.l, s.provider());
    EXPECT_EQ(call.call(prove_ins(R0 + 3, {ProofOpening{s.d1, 0, {1}, {}}})), "no block opened that round");
  }
  {
    // A provider without deals in the round (P's deals start after R0).
    StorageLedger& l = s.l;
    const SigningKey q = key_of(4);
    l.fund(q.public_key(), 100 * kCoin);
    ASSERT_EQ(l.run(q, {deposit_ins(kMin)}).code, 0u);
    l.begin_block(T0 + 300);  // R0 + 5, after a block in R0 + 4
    DirectCall call(l, q.public_key());
    EXPECT_EQ(call.call(prove_ins(R0 + 4, {ProofOpening{s.d1, 0, {1}, {}}})), "no deals to prove in that round");
  }
}

TEST(StorageDeposit, MinimumOverflowAndFunds) {
  StorageLedger l;
  const SigningKey p = key_of(3), poor = key_of(5);
  l.fund(p.public_key(), 3 * kMin);
  l.time = T0;
  {
    DirectCall call(l, p.public_key());
    EXPECT_EQ(call.call(deposit_ins(0)), "a provider deposit must be at least the minimum");
    EXPECT_EQ(call.call(deposit_ins(kMin - 1)), "a provider deposit must be at least the minimum");
    EXPECT_EQ(call.call(deposit_ins(kMin)), "");
    EXPECT_EQ(call.call(deposit_ins(0)), "");  // a provider at the minimum may deposit nothing
    EXPECT_EQ(call.ctx.change_log, record('R', {ByteView(p.public_key()), be64v(kMin)}) +
                                       record('R', {ByteView(p.public_key()), be64v(kMin)}));
    EXPECT_EQ(call.ctx.touched.back(), storage_program_id());
  }
  EXPECT_EQ(l.balance(p.public_key()), 2 * kMin);
  EXPECT_EQ(l.pool(), kMin);
  EXPECT_EQ(provider_deposit(l.c, p.public_key()).value(), kMin);
  {
    DirectCall call(l, poor.public_key());
    EXPECT_EQ(call.call(deposit_ins(kMin)), "insufficient funds");
    EXPECT_EQ(call.ctx.touched.back(), storage_program_id());  // there also when rejected
  }
  ASSERT_TRUE(set_provider_deposit(l.c, p.public_key(), UINT64_MAX - 5).has_value());
  DirectCall call(l, p.public_key());
  EXPECT_EQ(call.call(deposit_ins(6)), "deposit overflow");
  EXPECT_EQ(call.call(StorageInstruction{StorageInstruction::Deposit{5}}), "");
  DirectCall bad(l, p.public_key());
  EXPECT_EQ(outcome_text(execute_storage_instruction(bad.ctx, {}, Bytes{0, 1}, 0)), "invalid storage instruction");
  EXPECT_TRUE(bad.ctx.touched.empty());
}

TEST(StorageOpenDeal, RecordAndRefusals) {
  StorageLedger l;
  const SigningKey a = key_of(1), p = key_of(3);
  l.fund(a.public_key(), 100 * kCoin);
  l.fund(p.public_key(), 100 * kCoin);
  l.time = T0 + 59;
  const Hash32 root = filled<32>(0x5a);
  const Hash32 tx_hash = filled<32>(0x44);
  DirectCall call(l, a.public_key(), tx_hash);
  EXPECT_EQ(call.call(open_ins(p.public_key(), root, 100, 1, 1)), "not a provider with a sufficient deposit");
  ASSERT_TRUE(set_provider_deposit(l.c, p.public_key(), kMin - 1).has_value());
  EXPECT_EQ(call.call(open_ins(p.public_key(), root, 100, 1, 1)), "not a provider with a sufficient deposit");
  ASSERT_TRUE(set_provider_deposit(l.c, p.public_key(), kMin).has_value());
  EXPECT_EQ(call.call(open_ins(p.public_key(), root, 100, UINT64_MAX / 2 + 1, 2)), "rent overflow");
  EXPECT_EQ(call.call(open_ins(p.public_key(), root, 100, 100 * kCoin, 2)), "insufficient funds");
  EXPECT_TRUE(call.ctx.change_log.empty());

  EXPECT_EQ(call.call(open_ins(p.public_key(), root, 70'000, 1'000, 12, 1), 3), "");
  const Hash32 id = storage_deal_id(tx_hash, 3);
  EXPECT_EQ(call.ctx.change_log,
            record('O', {ByteView(id), ByteView(a.public_key()), ByteView(p.public_key()), ByteView(root),
                         ByteView(be32_bytes(70'000)), Bytes{1}, be64v(1'000), ByteView(be32_bytes(12))}));
  EXPECT_EQ(call.ctx.change_log.size(), 146u);
  EXPECT_EQ(l.pool(), 12'000u);
  EXPECT_EQ(l.balance(a.public_key()), 100 * kCoin - 12'000);
  EXPECT_EQ(load_storage_deal(l.c, id).value(),
            (StorageDealRow{a.public_key(), p.public_key(), 1'000, 12, R0, std::nullopt, std::nullopt, 0}));

  // The owner may be its own provider.
  DirectCall own(l, p.public_key());
  EXPECT_EQ(own.call(open_ins(p.public_key(), root, 1, 5, 1)), "");
}

// The acceptance window on a ledger whose clock is still small: opened in round 0, accepted in
// round 10 at the latest. The refusals come in their order.
TEST(StorageAccept, WindowOnASmallClock) {
  for (const int64_t accept_round : {int64_t{10}, int64_t{11}}) {
    StorageLedger l;
    const SigningKey a = key_of(1), p = key_of(3);
    l.fund(a.public_key(), 100 * kCoin);
    l.fund(p.public_key(), 100 * kCoin);
    l.begin_block(0);
    ASSERT_EQ(l.run(p, {deposit_ins(kMin)}).code, 0u);
    const Hash32 deal = l.open_deal(a, p.public_key(), 10, 3, 4);
    l.time = static_cast<uint64_t>(accept_round) * 60 + 59;
    DirectCall other(l, a.public_key());
    EXPECT_EQ(other.call(accept_ins(filled<32>(9))), "unknown deal");
    EXPECT_EQ(other.call(accept_ins(deal)), "not a pending deal for this provider");
    DirectCall call(l, p.public_key());
    if (accept_round == 10) {
      EXPECT_EQ(call.call(accept_ins(deal)), "");
      EXPECT_EQ(call.ctx.change_log, record('A', {ByteView(deal), be64v(11)}));
      EXPECT_EQ(load_storage_deal(l.c, deal).value()->start, 11);
      EXPECT_EQ(load_storage_deal(l.c, deal).value()->end, 15);
      EXPECT_EQ(load_storage_deal(l.c, deal).value()->state, 1);
      EXPECT_EQ(call.call(accept_ins(deal)), "not a pending deal for this provider");
    } else {
      EXPECT_EQ(call.call(accept_ins(deal)), "the deal's acceptance window has passed");
      EXPECT_EQ(load_storage_deal(l.c, deal).value()->state, 0);
    }
  }
}

// End by the owner: (round of the End relative to the accepting round R0) → refund, new end.
TEST(StorageEnd, Table) {
  struct Case {
    const char* name;
    bool accept;
    int64_t at;                  // End in round R0 + at
    uint64_t refund;             // price 9, 5 rounds, accepted in R0: served R0 + 1 .. R0 + 5
    std::optional<int64_t> end;  // the end after the End (relative to R0); nothing when closed
    int64_t state;
  };
  const Case cases[] = {
      {"pending", false, 3, 45, std::nullopt, 2},
      {"accepted this round", true, 0, 45, 1, 1},
      {"mid-way", true, 3, 18, 4, 1},
      {"in the first round", true, 1, 36, 2, 1},
      {"in its last round", true, 5, 0, 6, 1},
      {"after its end", true, 9, 0, 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageLedger l;
    const SigningKey a = key_of(1), p = key_of(3);
    l.fund(a.public_key(), 100 * kCoin);
    l.fund(p.public_key(), 100 * kCoin);
    l.begin_block(T0);
    ASSERT_EQ(l.run(p, {deposit_ins(kMin)}).code, 0u);
    const Hash32 deal = l.open_deal(a, p.public_key(), 10, 9, 5);
    if (c.accept) {
      ASSERT_EQ(l.run(p, {accept_ins(deal)}).code, 0u);
    }
    l.time = T0 + static_cast<uint64_t>(c.at) * 60;
    const uint64_t owner = l.balance(a.public_key()), pool = l.pool();
    DirectCall other(l, p.public_key());
    EXPECT_EQ(other.call(end_ins(filled<32>(9))), "unknown deal");
    EXPECT_EQ(other.call(end_ins(deal)), "not an open deal of this owner");
    DirectCall call(l, a.public_key());
    EXPECT_EQ(call.call(end_ins(deal)), "");
    EXPECT_EQ(call.ctx.change_log, record('C', {ByteView(deal), be64v(R0 + c.at)}));
    EXPECT_EQ(l.balance(a.public_key()), owner + c.refund);
    EXPECT_EQ(l.pool(), pool - c.refund);
    const StorageDealRow row = *load_storage_deal(l.c, deal).value();
    EXPECT_EQ(row.state, c.state);
    if (c.end) {
      EXPECT_EQ(row.end, R0 + *c.end);
    }
    if (c.state == 2) {
      EXPECT_EQ(call.call(end_ins(deal)), "not an open deal of this owner");
    }
  }
}

// A provider must keep the larger of this round's and next round's rent.
TEST(StorageWithdraw, NeedBoundary) {
  StorageLedger l;
  const SigningKey a = key_of(1), p = key_of(3);
  l.fund(a.public_key(), 100 * kCoin);
  l.fund(p.public_key(), 100 * kCoin);
  l.begin_block(T0);
  {
    DirectCall call(l, p.public_key());
    EXPECT_EQ(call.call(withdraw_ins(0)), "not a provider");
  }
  ASSERT_EQ(l.run(p, {deposit_ins(kMin)}).code, 0u);
  const Hash32 d1 = l.open_deal(a, p.public_key(), 10, 7, 3);
  const Hash32 d2 = l.open_deal(a, p.public_key(), 10, 11, 3);
  ASSERT_EQ(l.run(p, {accept_ins(d1)}).code, 0u);  // serves R0 + 1 .. R0 + 3
  l.begin_block(T0 + 60);
  ASSERT_EQ(l.run(p, {accept_ins(d2)}).code, 0u);  // serves R0 + 2 .. R0 + 4
  // In R0 + 1: now 7, next 18.
  const uint64_t pool = l.pool();
  {
    DirectCall call(l, p.public_key());
    EXPECT_EQ(call.call(withdraw_ins(kMin - 17)), "the deposit must still cover a round of rent");
    EXPECT_EQ(call.call(withdraw_ins(kMin + 1)), "the deposit must still cover a round of rent");
    EXPECT_EQ(call.call(withdraw_ins(kMin - 18)), "");
    EXPECT_EQ(call.ctx.change_log, record('W', {ByteView(p.public_key()), be64v(18)}));
  }
  EXPECT_EQ(provider_deposit(l.c, p.public_key()).value(), 18u);
  EXPECT_EQ(l.pool(), pool - (kMin - 18));
  // In R0 + 4 only d2 is served (11) and nothing next: 11 must stay.
  l.time = T0 + 240;
  {
    DirectCall call(l, p.public_key());
    EXPECT_EQ(call.call(withdraw_ins(8)), "the deposit must still cover a round of rent");
    EXPECT_EQ(call.call(withdraw_ins(7)), "");
  }
  // In R0 + 5 nothing is served: the deposit may go to 0, and a withdrawal of 0 still passes; the
  // provider can no longer be offered deals.
  l.time = T0 + 300;
  DirectCall call(l, p.public_key());
  EXPECT_EQ(call.call(withdraw_ins(11)), "");
  EXPECT_EQ(call.call(withdraw_ins(0)), "");
  EXPECT_EQ(provider_deposit(l.c, p.public_key()).value(), 0u);
  DirectCall owner(l, a.public_key());
  EXPECT_EQ(owner.call(open_ins(p.public_key(), filled<32>(1), 10, 1, 1)), "not a provider with a sufficient deposit");
}

}  // namespace
}  // namespace pb

namespace pb {
namespace {

using namespace pb::testing;

constexpr int64_t R1 = 1'000'000;
constexpr uint64_t T1 = R1 * 60;
constexpr uint64_t kPrice = 1'000;  // a round's rent: above the fee, so a sender can be paid past its charge

// Owner A and provider P, 100 coins each, P with the minimum deposit, at the first block of R1.
struct NearTheTop {
  StorageLedger l;
  SigningKey a = key_of(1), p = key_of(3);
  Hash32 deal{};
  NearTheTop() {
    l.fund(a.public_key(), 100 * kCoin);
    l.fund(p.public_key(), 100 * kCoin);
    l.begin_block(T1);
    EXPECT_EQ(l.run(p, {deposit_ins(MIN_PROVIDER_DEPOSIT)}), (V1TxResult{0, ""}));
  }
  void set_balance(const Key32& id, uint64_t value) {
    const AccountState before = load_account(l.c, id).value().value_or(AccountState{});
    PB_CHECK(store_account(l.c, id, value, before.nonce).has_value(), "set balance");
    l.totals.supply = l.totals.supply - before.balance + value;
  }
  std::map<Key32, uint64_t> balances() {
    std::map<Key32, uint64_t> out;
    auto st = l.c.prepare("SELECT public,balance FROM accounts").value();
    while (st.step().value()) {
      Key32 id;
      const ByteView b = st.column_blob(0).value();
      std::copy(b.begin(), b.end(), id.begin());
      out[id] = parse_u64_decimal(st.column_text(1).value()).value();
    }
    return out;
  }
};

// Every credit of the storage program that would take a balance past 2^64 − 1 refuses its own
// transaction: only the fee moves, the supply still equals the sum of the balances. One unit of room
// more and the same transaction succeeds with the credited balance exactly at the top.
TEST(StorageCredits, PastTheLargestBalanceRefuseTheTransaction) {
  struct Case {
    const char* what;
    std::function<void(NearTheTop&)> setup;
    bool by_provider;  // else by the owner
    std::function<std::vector<StorageInstruction>(NearTheTop&)> ins;
    bool to_pool;  // else to the sender
    uint64_t amount;
    const char* log;
  };
  const auto open = [](NearTheTop& w) { w.deal = w.l.open_deal(w.a, w.p.public_key(), 1'000, kPrice, 5); };
  const auto open_and_accept = [](NearTheTop& w) {
    w.deal = w.l.open_deal(w.a, w.p.public_key(), 1'000, kPrice, 5);
    PB_CHECK(w.l.run(w.p, {accept_ins(w.deal)}).code == 0, "accept");  // serves R1 + 1 .. R1 + 5
  };
  const Case cases[] = {
      {"Deposit into the program's account", [](NearTheTop&) {}, true,
       [](NearTheTop&) { return std::vector{deposit_ins(MIN_PROVIDER_DEPOSIT)}; }, true, MIN_PROVIDER_DEPOSIT,
       "action 0: pool overflow"},
      {"OpenDeal's rent into the program's account", [](NearTheTop&) {}, false,
       [](NearTheTop& w) { return std::vector{open_ins(w.p.public_key(), filled<32>(0x5a), 1'000, kPrice, 5)}; }, true,
       5 * kPrice, "action 0: pool overflow"},
      {"End of a pending deal: all its rent back", open, false,
       [](NearTheTop& w) { return std::vector{end_ins(w.deal)}; }, false, 5 * kPrice,
       "action 0: recipient balance overflow"},
      {"End of an active deal in R1 + 3: two rounds back",
       [open_and_accept](NearTheTop& w) {
         open_and_accept(w);
         w.l.time = T1 + 3 * 60;
       },
       false, [](NearTheTop& w) { return std::vector{end_ins(w.deal)}; }, false, 2 * kPrice,
       "action 0: recipient balance overflow"},
      {"Withdraw of the whole deposit", [](NearTheTop&) {}, true,
       [](NearTheTop&) { return std::vector{withdraw_ins(MIN_PROVIDER_DEPOSIT)}; }, false, MIN_PROVIDER_DEPOSIT,
       "action 0: recipient balance overflow"},
      {"Prove of R1 + 1: its rent to the provider",
       [open_and_accept](NearTheTop& w) {
         open_and_accept(w);
         w.l.begin_block(T1 + 60);
         w.l.begin_block(T1 + 120);
       },
       true, [](NearTheTop& w) { return w.l.full_proof(w.p.public_key(), R1 + 1); }, false, kPrice,
       "action 3: recipient balance overflow"},
  };
  for (const Case& k : cases) {
    for (const bool overflows : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (overflows ? ", one unit too many" : ", exactly to the top"));
      NearTheTop w;
      k.setup(w);
      const SigningKey& sender = k.by_provider ? w.p : w.a;
      const Key32 to = k.to_pool ? storage_program_id() : sender.public_key();
      const uint64_t paid_first = k.to_pool ? 0 : kFee;  // price 0: the fee exactly, no refund
      w.set_balance(to, UINT64_MAX - k.amount + paid_first + (overflows ? 1 : 0));
      std::map<Key32, uint64_t> expected = w.balances();
      const uint64_t owed = w.l.owed();
      const SupplyTotals before = w.l.totals;

      const V1TxResult result = w.l.run(sender, k.ins(w));

      expected[sender.public_key()] -= kFee;
      expected[w.l.payout] += kFee / 10;
      if (overflows) {
        EXPECT_EQ(result, (V1TxResult{1, k.log}));
        EXPECT_EQ(w.balances(), expected);
        EXPECT_EQ(w.l.owed(), owed);  // deposits and deals as they were
      } else {
        EXPECT_EQ(result, (V1TxResult{0, ""}));
        EXPECT_EQ(w.l.balance(to), UINT64_MAX);
      }
      EXPECT_EQ(w.l.totals.supply, before.supply - (kFee - kFee / 10));
      EXPECT_EQ(w.l.sum_of_balances(), w.l.totals.supply);
    }
  }
}

}  // namespace
}  // namespace pb
