#include "ledgerd/builtins/escrow.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "bandwidth_escrow_fixture.hpp"
#include "formats/builtins.hpp"
#include "formats/derived_ids.hpp"

namespace pb {
namespace {

using namespace pb::testing;
using EI = EscrowInstruction;

// Buyer B, merchant M, app A and a stranger X, each with 1,000.
struct Escrows : BuiltinLedger {
  Key32 B = filled<32>(0xb0), M = filled<32>(0x30), A = filled<32>(0xa0), X = filled<32>(0x70);
  Key32 pool = escrow_program_id();

  Escrows() {
    for (const Key32& k : {B, M, A, X}) fund(k, 1'000);
  }
  CallResult run(const Key32& sender, const EI& ins) {
    return call(execute_escrow_instruction, sender, encode_escrow_instruction(ins));
  }
  // Opens an escrow of `amount` for order `order` with the given parties; its id.
  Hash32 open(uint8_t order, uint64_t amount = 100, uint32_t timeout = 60, const Key32* app = nullptr,
              const Key32* buyer = nullptr) {
    const Key32& b = buyer ? *buyer : B;
    const CallResult r = run(b, EI{EI::Open{filled<32>(order), M, app ? *app : A, amount, timeout}});
    PB_CHECK(r.ok(), r.outcome.c_str());
    return escrow_id(b, filled<32>(order));
  }
  Escrow escrow(const Hash32& id) { return load_escrow(c, id).value().value(); }
};

Bytes payout_record(char sub, const Hash32& id, const Key32& to, uint64_t amount) {
  return RecordBytes{}.tag('E').tag(sub).id(id).id(to).u64(amount).take();
}

TEST(Escrow, OpenTakesTheAmountAndRecordsIt) {
  Escrows t;
  const CallResult r = t.run(t.B, EI{EI::Open{filled<32>(1), t.M, t.A, 250, 3'600}});
  ASSERT_TRUE(r.ok()) << r.outcome;
  const Hash32 id = escrow_id(t.B, filled<32>(1));
  EXPECT_EQ(r.change_log, RecordBytes{}.tag('E').tag('o').id(id).id(t.M).id(t.A).u64(250).u64(t.time + 3'600).take());
  EXPECT_EQ(r.touched, (std::vector<Key32>{t.B, t.pool, t.M, t.A}));
  EXPECT_EQ(t.balance(t.B), 750u);
  EXPECT_EQ(t.balance(t.pool), 250u);
  EXPECT_EQ(t.balance(t.M), 1'000u);
  EXPECT_EQ(t.escrow(id), (Escrow{t.B, t.M, t.A, 250, static_cast<int64_t>(t.time + 3'600), 0}));
  auto st = t.c.prepare("SELECT opened, settled IS NULL FROM escrows");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->column_int64(0).value(), static_cast<int64_t>(t.time));
  EXPECT_EQ(st->column_int64(1).value(), 1);
}

TEST(Escrow, OpenIsRefusedWithTheRightText) {
  Escrows t;
  struct Case {
    uint64_t amount;
    uint32_t timeout;
    Key32 merchant;
    const char* outcome;
  };
  const Case cases[] = {
      {0, 60, t.M, "an escrow holds a positive amount"},
      {1, 59, t.M, "the timeout is out of range"},
      {1, 31'536'001, t.M, "the timeout is out of range"},
      {1, 0, t.B, "the timeout is out of range"},
      {1, 60, t.B, "the buyer can't be the merchant"},
      {1'001, 60, t.M, "insufficient funds"},
      {1, 60, t.M, ""},
      {1, 31'536'000, t.M, ""},
  };
  uint8_t order = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.outcome);
    ++order;
    EXPECT_EQ(t.run(t.B, EI{EI::Open{filled<32>(order), k.merchant, t.A, k.amount, k.timeout}}).outcome, k.outcome);
    EXPECT_EQ(load_escrow(t.c, escrow_id(t.B, filled<32>(order))).value().has_value(), k.outcome[0] == 0);
  }
  EXPECT_EQ(t.balance(t.B), 998u);
  EXPECT_EQ(t.balance(t.pool), 2u);
  // The app may be anyone, the buyer and the merchant included.
  EXPECT_TRUE(t.run(t.B, EI{EI::Open{filled<32>(50), t.M, t.B, 1, 60}}).ok());
  EXPECT_TRUE(t.run(t.B, EI{EI::Open{filled<32>(51), t.M, t.M, 1, 60}}).ok());
}

// Who may do what, before the deadline and after it: every role against every decision.
TEST(Escrow, PermissionMatrix) {
  enum Role { Buyer, Merchant, App, Other };
  enum Op { Release, Refund, Settle };
  struct Case {
    Role sender;
    Op op;
    bool late;            // after the deadline
    const char* outcome;  // "" when paid
  };
  const char* kRelease = "only the buyer or the app can release the escrow";
  const char* kRefund = "only the merchant or the app can refund the escrow";
  const char* kEarly = "the escrow's deadline has not passed";
  std::vector<Case> cases;
  for (const bool late : {false, true}) {
    cases.push_back({Buyer, Release, late, ""});
    cases.push_back({Merchant, Release, late, kRelease});
    cases.push_back({App, Release, late, ""});
    cases.push_back({Other, Release, late, kRelease});
    cases.push_back({Buyer, Refund, late, kRefund});
    cases.push_back({Merchant, Refund, late, ""});
    cases.push_back({App, Refund, late, ""});
    cases.push_back({Other, Refund, late, kRefund});
    for (const Role r : {Buyer, Merchant, App, Other}) cases.push_back({r, Settle, late, late ? "" : kEarly});
  }
  uint8_t order = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "sender " << k.sender << " op " << k.op << (k.late ? " late" : " early"));
    Escrows t;
    const Hash32 id = t.open(++order);
    if (k.late) t.time += 61;
    const Key32 senders[] = {t.B, t.M, t.A, t.X};
    const Key32& sender = senders[k.sender];
    const EI ins = k.op == Release ? EI{EI::Release{id}} : k.op == Refund ? EI{EI::Refund{id}} : EI{EI::Settle{id}};
    const CallResult r = t.run(sender, ins);
    EXPECT_EQ(r.outcome, k.outcome);
    const Key32& paid = k.op == Release ? t.M : t.B;
    if (r.ok()) {
      const char sub = k.op == Release ? 'r' : k.op == Refund ? 'f' : 'x';
      EXPECT_EQ(r.change_log, payout_record(sub, id, paid, 100));
      EXPECT_EQ(r.touched, (std::vector<Key32>{sender, t.pool, paid}));
      EXPECT_EQ(t.balance(paid), k.op == Release ? 1'100u : 1'000u);
      EXPECT_EQ(t.balance(t.pool), 0u);
      EXPECT_EQ(t.escrow(id).state, k.op == Release ? 1 : k.op == Refund ? 2 : 3);
    } else {
      EXPECT_EQ(r.touched, (std::vector<Key32>{sender, t.pool}));
      EXPECT_EQ(t.balance(t.pool), 100u);
      EXPECT_EQ(t.escrow(id).state, 0);
    }
  }
}

TEST(Escrow, AppEqualToTheBuyerDecidesEitherWay) {
  Escrows t;
  const Hash32 released = t.open(1, 100, 60, &t.B);
  const Hash32 refunded = t.open(2, 100, 60, &t.B);
  EXPECT_TRUE(t.run(t.B, EI{EI::Release{released}}).ok());
  EXPECT_TRUE(t.run(t.B, EI{EI::Refund{refunded}}).ok());
  EXPECT_EQ(t.balance(t.B), 900u);
  EXPECT_EQ(t.balance(t.M), 1'100u);
}

TEST(Escrow, DeadlineAndSettledStates) {
  Escrows t;
  const uint64_t opened = t.time;
  const Hash32 id = t.open(1);
  t.time = opened + 60;
  EXPECT_EQ(t.run(t.X, EI{EI::Settle{id}}).outcome, "the escrow's deadline has not passed");
  t.time = opened + 61;
  const CallResult settled = t.run(t.X, EI{EI::Settle{id}});
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(settled.change_log, payout_record('x', id, t.B, 100));
  EXPECT_EQ(t.balance(t.B), 1'000u);
  auto st = t.c.prepare("SELECT settled FROM escrows WHERE id=?1");
  ASSERT_TRUE(st && st->bind_blob(1, id) && st->step().value());
  EXPECT_EQ(st->column_int64(0).value(), static_cast<int64_t>(opened + 61));

  // A release by the buyer after the deadline, before anyone settles, still pays the merchant.
  const Hash32 late = t.open(2);
  t.time += 1'000;
  ASSERT_TRUE(t.run(t.B, EI{EI::Release{late}}).ok());
  EXPECT_EQ(t.balance(t.M), 1'100u);

  // A settled escrow answers that it is settled, whatever the instruction and the time.
  const Hash32 early = t.open(3, 100, 3'600);
  ASSERT_TRUE(t.run(t.A, EI{EI::Release{early}}).ok());
  for (const EI& again : {EI{EI::Settle{early}}, EI{EI::Release{early}}, EI{EI::Refund{early}}}) {
    EXPECT_EQ(t.run(t.A, again).outcome, "the escrow is already settled");
  }
  for (const EI& unknown :
       {EI{EI::Settle{filled<32>(9)}}, EI{EI::Release{filled<32>(9)}}, EI{EI::Refund{filled<32>(9)}}}) {
    EXPECT_EQ(t.run(t.A, unknown).outcome, "no such escrow");
  }
}

TEST(Escrow, AnOrderOpensOncePerBuyerInEveryState) {
  Escrows t;
  const Hash32 open = t.open(1);
  const Hash32 released = t.open(2);
  const Hash32 refunded = t.open(3);
  const Hash32 expired = t.open(4);
  ASSERT_TRUE(t.run(t.B, EI{EI::Release{released}}).ok());
  ASSERT_TRUE(t.run(t.M, EI{EI::Refund{refunded}}).ok());
  t.time += 61;
  ASSERT_TRUE(t.run(t.X, EI{EI::Settle{expired}}).ok());
  const uint64_t before = t.balance(t.B);
  for (uint8_t order = 1; order <= 4; ++order) {
    EXPECT_EQ(t.run(t.B, EI{EI::Open{filled<32>(order), t.M, t.A, 5, 60}}).outcome, "an escrow for this order exists");
  }
  EXPECT_EQ(t.balance(t.B), before);
  EXPECT_EQ(t.escrow(open).state, 0);
  // The same order is another escrow for another buyer.
  EXPECT_NE(t.open(1, 5, 60, nullptr, &t.X), open);
}

TEST(Escrow, MerchantThatIsTheProgramLeavesPoolAndCoinsAsTheyWere) {
  Escrows t;
  ASSERT_TRUE(t.run(t.B, EI{EI::Open{filled<32>(1), t.pool, t.A, 300, 60}}).ok());
  const Hash32 id = escrow_id(t.B, filled<32>(1));
  const uint128 total = t.total_balances();
  EXPECT_EQ(t.balance(t.pool), 300u);
  const CallResult r = t.run(t.B, EI{EI::Release{id}});
  ASSERT_TRUE(r.ok()) << r.outcome;
  EXPECT_EQ(r.change_log, payout_record('r', id, t.pool, 300));
  EXPECT_EQ(t.balance(t.pool), 300u);
  EXPECT_EQ(t.total_balances(), total);
  EXPECT_EQ(t.balance(t.B), 700u);

  // The same through a whole transaction: the supply moves only by the fee it burns.
  const SigningKey buyer = key_of(1);
  t.fund(buyer.public_key(), 1'000'000);
  t.totals.supply = t.total_balances();
  const Hash32 id2 = escrow_id(buyer.public_key(), filled<32>(2));
  const auto action = [](const EI& ins) {
    return V1Action{V1Action::Call{escrow_program_id(), {}, encode_escrow_instruction(ins)}};
  };
  ASSERT_EQ(t.apply(buyer, {action(EI{EI::Open{filled<32>(2), t.pool, t.A, 5'000, 60}}), action(EI{EI::Release{id2}})}),
            (V1TxResult{0, ""}));
  EXPECT_EQ(t.balance(t.pool), 5'300u);
  EXPECT_EQ(t.totals.supply, t.total_balances());
  EXPECT_EQ(t.totals.burned, 500u + 4'000);  // one signature and two built-in calls at price 1
  EXPECT_EQ(t.balance(buyer.public_key()), 1'000'000u - 5'000 - 4'500);
}

TEST(Escrow, DamagedStateIsAnInternalError) {
  const struct {
    const char* sql;
    const char* outcome;
  } cases[] = {
      {"UPDATE escrows SET buyer=x'00'", "internal: stored buyer"},
      {"UPDATE escrows SET merchant=zeroblob(33)", "internal: stored merchant"},
      {"UPDATE escrows SET app=x''", "internal: stored app"},
      {"UPDATE accounts SET balance='99' WHERE balance='100'", "internal: escrow pool short"},  // only the pool
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    Escrows t;
    const Hash32 id = t.open(1);
    t.exec(k.sql);
    EXPECT_EQ(t.run(t.B, EI{EI::Release{id}}).outcome, k.outcome);
    EXPECT_EQ(t.balance(t.M), 1'000u);
  }
  Escrows t;
  const Hash32 id = t.open(1);
  t.exec("UPDATE escrows SET amount='12a'");
  EXPECT_TRUE(t.run(t.X, EI{EI::Settle{id}}).outcome.starts_with("internal: "));
  // A full account is no damage: the credit refuses the transaction, which the caller rolls back.
  t.fund(t.pool, UINT64_MAX);
  EXPECT_EQ(t.run(t.B, EI{EI::Open{filled<32>(2), t.M, t.A, 1, 60}}).outcome, "pool overflow");
  t.fund(t.M, UINT64_MAX);
  t.exec("UPDATE escrows SET amount='100'");
  EXPECT_EQ(t.run(t.B, EI{EI::Release{id}}).outcome, "recipient balance overflow");
  EXPECT_EQ(t.balance(t.pool), UINT64_MAX);
}

TEST(Escrow, EntryChecks) {
  Escrows t;
  for (const Bytes& data : {Bytes{}, Bytes{4}, Bytes{1, 0}, Bytes(34, 1), Bytes{0x81, 0}}) {
    const CallResult r = t.call(execute_escrow_instruction, t.B, data);
    EXPECT_EQ(r.outcome, "invalid escrow instruction");
    EXPECT_EQ(r.touched, (std::vector<Key32>{t.B}));
  }
  const CallAccount one{t.M, false};
  EXPECT_EQ(t.call(execute_escrow_instruction, t.B, encode_escrow_instruction(EI{EI::Settle{filled<32>(1)}}),
                   std::span<const CallAccount>(&one, 1))
                .outcome,
            "the escrow program takes no accounts");
}

// Random escrow traffic among four accounts, the program's own id sometimes the merchant: the
// pool always holds at least the amounts of the open escrows, exactly that while no release went
// to the program itself and nothing else paid into it, and no coin is made or lost.
TEST(Escrow, PoolCoversOpenEscrowsAfterRandomSequences) {
  for (const bool to_pool : {false, true}) {
    SCOPED_TRACE(to_pool ? "with the program as a merchant" : "ordinary merchants only");
    Escrows t;
    const Key32 parties[] = {t.B, t.M, t.A, t.X};
    std::vector<Hash32> ids;
    uint64_t surplus = 0;  // released to the program's own account, which keeps it
    int successes = 0;
    std::mt19937_64 rng(to_pool ? 11 : 5);
    for (int step = 0; step < 500; ++step) {
      const Key32& sender = parties[rng() % 4];
      CallResult r;
      const uint64_t kind = rng() % 5;
      if (kind <= 1 || ids.empty()) {
        Key32 merchant = parties[rng() % 4];
        if (to_pool && rng() % 3 == 0) merchant = t.pool;
        const Hash32 order = filled<32>(static_cast<uint8_t>(rng() % 200));
        r = t.run(sender, EI{EI::Open{order, merchant, parties[rng() % 4], 1 + rng() % 90,
                                      static_cast<uint32_t>(60 + rng() % 300)}});
        if (r.ok()) ids.push_back(escrow_id(sender, order));
      } else if (kind == 4) {
        t.time += rng() % 200;
        continue;
      } else {
        const Hash32& id = ids[rng() % ids.size()];
        const Escrow before = t.escrow(id);
        r = t.run(sender, kind == 2 ? EI{EI::Release{id}} : kind == 3 ? EI{EI::Refund{id}} : EI{EI::Settle{id}});
        if (r.ok() && t.escrow(id).state == 1 && before.merchant == t.pool) surplus += before.amount;
        if (rng() % 2 == 0) {  // also try settling
          const CallResult s = t.run(parties[rng() % 4], EI{EI::Settle{id}});
          ASSERT_FALSE(s.outcome.starts_with("internal")) << s.outcome;
          successes += s.ok();
        }
      }
      ASSERT_FALSE(r.outcome.starts_with("internal")) << r.outcome;
      successes += r.ok();
      uint64_t owed = 0;
      auto st = t.c.prepare("SELECT amount FROM escrows WHERE state=0");
      while (st->step().value()) owed += parse_amount_text(st->column_text(0).value()).value();
      ASSERT_EQ(t.balance(t.pool), owed + surplus) << "step " << step;
      ASSERT_EQ(t.total_balances(), 4'000u);
    }
    EXPECT_GT(successes, 150);
    if (to_pool) {
      EXPECT_GT(surplus, 0u);
    }
  }
}

TEST(Escrow, ThroughTheLedgersRoutes) {
  Escrows t;
  const SigningKey buyer = key_of(1);
  const Key32 b = buyer.public_key();
  t.fund(b, 1'000'000);
  const Hash32 id = escrow_id(b, filled<32>(7));
  const auto action = [](const EI& ins) {
    return V1Action{V1Action::Call{escrow_program_id(), {}, encode_escrow_instruction(ins)}};
  };
  EXPECT_EQ(t.apply(buyer, {action(EI{EI::Open{filled<32>(7), t.M, t.A, 5'000, 60}}), action(EI{EI::Settle{id}})}),
            (V1TxResult{1, "action 1: the escrow's deadline has not passed"}));
  EXPECT_FALSE(load_escrow(t.c, id).value().has_value());
  EXPECT_EQ(t.apply(buyer, {action(EI{EI::Open{filled<32>(7), t.M, t.A, 5'000, 60}}), action(EI{EI::Release{id}})}),
            (V1TxResult{0, ""}));
  EXPECT_EQ(t.balance(t.M), 6'000u);
  EXPECT_EQ(t.balance(t.pool), 0u);
  EXPECT_EQ(t.escrow(id).state, 1);
}

}  // namespace
}  // namespace pb
