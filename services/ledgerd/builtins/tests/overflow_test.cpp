// Credits of the built-in programs that would take a balance past 2^64 - 1. Each refuses only its
// own transaction: the fee is kept, every other write is undone, the supply still equals the sum of
// the balances, and the next transaction runs. One unit of room more and the same transaction
// succeeds, leaving the credited balance exactly at the top.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "builtin_fixture.hpp"
#include "common/encoding.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/builtins/bandwidth.hpp"
#include "ledgerd/builtins/escrow.hpp"
#include "ledgerd/builtins/stake.hpp"
#include "ledgerd/state/stake_registry.hpp"

namespace pb {
namespace {

using namespace pb::testing;
using SI = StakeInstruction;
using EI = EscrowInstruction;
using BI = BandwidthInstruction;

constexpr uint64_t kTop = UINT64_MAX;
constexpr uint64_t kAmount = 1'000'000;  // above the fee, so a sender can be paid past its charge

template <class I>
V1Action escrow_call(I ins) {
  return raw_call(escrow_program_id(), encode_escrow_instruction(EscrowInstruction{ins}));
}
template <class I>
V1Action bandwidth_call(I ins) {
  return raw_call(bandwidth_program_id(), encode_bandwidth_instruction(BandwidthInstruction{ins}));
}

// A (candidate, buyer, channel payer), M (merchant), R (reader), L (relay), X (app and stranger).
struct Parties : BuiltinChain {
  SigningKey a = key_of(1), m = key_of(2), r = key_of(3), l = key_of(4), x = key_of(5);
  Key32 pa = a.public_key(), pm = m.public_key(), pr = r.public_key(), pl = l.public_key(), px = x.public_key();

  Parties() {
    for (const Key32& id : {pa, pm, pr, pl, px}) fund(id, 10 * kAmount);
  }
  void step(const SigningKey& k, V1Action action) {
    const V1TxResult res = run(k, std::move(action));
    PB_CHECK(res == ok(), res.log.c_str());
  }
  // Sets a balance, the supply following it.
  void set_balance(const Key32& id, uint64_t value) {
    const AccountState before = load_account(c, id).value().value_or(AccountState{});
    PB_CHECK(store_account(c, id, value, before.nonce).has_value(), "set balance");
    totals.supply = totals.supply - before.balance + value;
  }
  std::map<Key32, uint64_t> balances() {
    std::map<Key32, uint64_t> out;
    auto st = c.prepare("SELECT public,balance FROM accounts");
    PB_CHECK(st.has_value(), "prepare");
    while (st->step().value()) {
      Key32 id;
      const ByteView b = st->column_blob(0).value();
      std::copy(b.begin(), b.end(), id.begin());
      out[id] = parse_u64_decimal(st->column_text(1).value()).value();
    }
    return out;
  }
  uint128 sum_of_balances() {
    uint128 sum = 0;
    for (const auto& [id, b] : balances()) sum += b;
    return sum;
  }
};

SI::Candidate entry() { return SI::Candidate{filled<32>(0x10), filled<32>(0x11), to_bytes(as_bytes("10.0.0.1:7000"))}; }
Hash32 order() { return filled<32>(0x0d); }
Hash32 the_escrow(const Parties& p) { return escrow_id(p.pa, order()); }
Hash32 the_channel(const Parties& p) { return bandwidth_channel_id(p.pa, p.pr, p.pl); }

void open_escrow(Parties& p) { p.step(p.a, escrow_call(EI::Open{order(), p.pm, p.px, kAmount, ESCROW_MIN_TIMEOUT})); }
void open_channel(Parties& p) { p.step(p.a, bandwidth_call(BI::OpenChannel{p.pr, p.pl, kAmount})); }

struct Case {
  const char* what;
  std::function<void(Parties&)> setup;  // earlier transactions, each of which succeeds
  SigningKey Parties::*sender;
  std::function<V1Action(Parties&)> action;
  std::function<Key32(Parties&)> credited;  // receives kAmount
  const char* log;
};

TEST(BuiltinCredits, PastTheLargestBalanceRefuseTheTransaction) {
  const char* const kPool = "action 0: pool overflow";
  const char* const kRecipient = "action 0: recipient balance overflow";
  const Case cases[] = {
      {"stake Bond into the program's account", [](Parties& p) { p.step(p.a, stake_call(entry())); }, &Parties::a,
       [](Parties&) { return stake_call(SI::Bond{kAmount}); }, [](Parties&) { return stake_program_id(); }, kPool},
      {"stake Claim of the unbonded sum",
       [](Parties& p) {
         p.step(p.a, stake_call(entry()));
         p.step(p.a, stake_call(SI::Bond{kAmount}));
         p.step(p.a, stake_call(SI::Unbond{kAmount}));
         p.time += UNBONDING_DELAY;
       },
       &Parties::a, [](Parties&) { return stake_call(SI::Claim{}); }, [](Parties& p) { return p.pa; }, kRecipient},
      {"escrow Open into the program's account", [](Parties&) {}, &Parties::a,
       [](Parties& p) {
         return escrow_call(EI::Open{order(), p.pm, p.px, kAmount, ESCROW_MIN_TIMEOUT});
       },
       [](Parties&) { return escrow_program_id(); }, kPool},
      {"escrow Release to the merchant", open_escrow, &Parties::a,
       [](Parties& p) { return escrow_call(EI::Release{the_escrow(p)}); }, [](Parties& p) { return p.pm; }, kRecipient},
      {"escrow Refund to the buyer", open_escrow, &Parties::m,
       [](Parties& p) { return escrow_call(EI::Refund{the_escrow(p)}); }, [](Parties& p) { return p.pa; }, kRecipient},
      {"escrow Settle after the deadline, to the buyer",
       [](Parties& p) {
         open_escrow(p);
         p.time += ESCROW_MIN_TIMEOUT + 1;
       },
       &Parties::x, [](Parties& p) { return escrow_call(EI::Settle{the_escrow(p)}); }, [](Parties& p) { return p.pa; },
       kRecipient},
      {"bandwidth OpenChannel into the program's account", [](Parties&) {}, &Parties::a,
       [](Parties& p) {
         return bandwidth_call(BI::OpenChannel{p.pr, p.pl, kAmount});
       },
       [](Parties&) { return bandwidth_program_id(); }, kPool},
      {"bandwidth Redeem to the relay", open_channel, &Parties::l,
       [](Parties& p) {
         const Sig64 receipt = p.r.sign(ByteView(bandwidth_receipt_message(the_channel(p), kAmount)));
         return bandwidth_call(BI::Redeem{p.pa, p.pr, kAmount, receipt});
       },
       [](Parties& p) { return p.pl; }, kRecipient},
      {"bandwidth Withdraw to the payer",
       [](Parties& p) {
         open_channel(p);
         p.step(p.a, bandwidth_call(BI::StartWithdrawal{p.pr, p.pl}));
         p.time += CHANNEL_WITHDRAWAL_DELAY;
       },
       &Parties::a,
       [](Parties& p) {
         return bandwidth_call(BI::Withdraw{p.pr, p.pl});
       },
       [](Parties& p) { return p.pa; }, kRecipient},
  };
  for (const Case& k : cases) {
    for (const bool overflows : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (overflows ? ", one unit too many" : ", exactly to the top"));
      Parties p;
      k.setup(p);
      const SigningKey& sender = p.*k.sender;
      const Key32 to = k.credited(p);
      // The sender has paid the fee (price 0: exactly kFee, no refund) before its action runs.
      const uint64_t paid_first = to == sender.public_key() ? BuiltinChain::kFee : 0;
      p.set_balance(to, kTop - kAmount + paid_first + (overflows ? 1 : 0));
      std::map<Key32, uint64_t> expected = p.balances();
      const SupplyTotals before = p.totals;

      const V1TxResult result = p.run(sender, k.action(p));

      expected[sender.public_key()] -= BuiltinChain::kFee;
      expected[p.payout] += BuiltinChain::kFee / 10;
      if (overflows) {
        EXPECT_EQ(result, failed(k.log));
        EXPECT_EQ(p.balances(), expected);  // only the fee moved
      } else {
        EXPECT_EQ(result, ok());
        EXPECT_EQ(p.balance(to), kTop);
      }
      EXPECT_EQ(p.totals.supply, before.supply - (BuiltinChain::kFee - BuiltinChain::kFee / 10));
      EXPECT_EQ(p.sum_of_balances(), p.totals.supply);
      // The sender's next transaction runs as usual.
      EXPECT_EQ(p.run(sender, stake_call(SI::Approve{p.pa})),
                failed("action 0: only an approver can approve or unapprove operators"));
    }
  }
}

}  // namespace
}  // namespace pb
