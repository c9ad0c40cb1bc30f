#include "ledgerd/builtins/bandwidth.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "bandwidth_escrow_fixture.hpp"
#include "formats/builtins.hpp"
#include "formats/derived_ids.hpp"

namespace pb {
namespace {

using namespace pb::testing;
using BI = BandwidthInstruction;

// Payer P (seed 1) funds channels read by R (seed 2) and relayed by L (seed 3).
struct Channels : BuiltinLedger {
  SigningKey payer = key_of(1), reader = key_of(2), relay = key_of(3);
  Key32 pool = bandwidth_program_id();
  Hash32 id;

  Channels() {
    fund(P(), 1'000);
    fund(L(), 5);
    id = bandwidth_channel_id(P(), R(), L());
  }
  const Key32& P() const { return payer.public_key(); }
  const Key32& R() const { return reader.public_key(); }
  const Key32& L() const { return relay.public_key(); }

  CallResult run(const Key32& sender, const BI& ins) {
    return call(execute_bandwidth_instruction, sender, encode_bandwidth_instruction(ins));
  }
  CallResult open(uint64_t amount) { return run(P(), BI{BI::OpenChannel{R(), L(), amount}}); }
  Sig64 receipt(const SigningKey& signer, const Hash32& channel, uint64_t amount) const {
    return signer.sign(ByteView(bandwidth_receipt_message(channel, amount)));
  }
  CallResult redeem(uint64_t amount) { return run(L(), BI{BI::Redeem{P(), R(), amount, receipt(reader, id, amount)}}); }
  CallResult start() { return run(P(), BI{BI::StartWithdrawal{R(), L()}}); }
  CallResult withdraw() { return run(P(), BI{BI::Withdraw{R(), L()}}); }
  BandwidthChannel channel() { return load_bandwidth_channel(c, id).value().value(); }
};

Bytes r_record(const Hash32& id, uint64_t redeemed, uint64_t paid) {
  return RecordBytes{}.tag('r').id(id).u64(redeemed).u64(paid).take();
}

TEST(Bandwidth, ReceiptsPayWhatTheyAdd) {
  Channels t;
  const CallResult opened = t.open(100);
  ASSERT_TRUE(opened.ok()) << opened.outcome;
  EXPECT_EQ(opened.change_log, RecordBytes{}.tag('f').id(t.id).u64(100).take());
  EXPECT_EQ(t.balance(t.P()), 900u);
  EXPECT_EQ(t.balance(t.pool), 100u);

  const CallResult first = t.redeem(30);
  ASSERT_TRUE(first.ok()) << first.outcome;
  EXPECT_EQ(first.change_log, r_record(t.id, 30, 30));
  EXPECT_EQ(t.balance(t.L()), 35u);
  const CallResult second = t.redeem(50);
  ASSERT_TRUE(second.ok()) << second.outcome;
  EXPECT_EQ(second.change_log, r_record(t.id, 50, 20));
  EXPECT_EQ(t.balance(t.L()), 55u);
  EXPECT_EQ(t.balance(t.pool), 50u);
  EXPECT_EQ(t.channel(), (BandwidthChannel{50, 50, std::nullopt}));

  EXPECT_EQ(t.redeem(30).outcome, "nothing new to redeem");
  EXPECT_EQ(t.redeem(50).outcome, "nothing new to redeem");
  EXPECT_EQ(t.channel(), (BandwidthChannel{50, 50, std::nullopt}));
}

TEST(Bandwidth, ReceiptAboveTheEscrowPaysWhatIsThereAndMoreAfterATopUp) {
  Channels t;
  ASSERT_TRUE(t.open(100).ok());
  const CallResult capped = t.redeem(150);
  ASSERT_TRUE(capped.ok()) << capped.outcome;
  EXPECT_EQ(capped.change_log, r_record(t.id, 100, 100));
  EXPECT_EQ(t.channel(), (BandwidthChannel{0, 100, std::nullopt}));
  EXPECT_EQ(t.redeem(150).outcome, "nothing new to redeem");

  const CallResult topped = t.open(20);
  ASSERT_TRUE(topped.ok());
  EXPECT_EQ(topped.change_log, RecordBytes{}.tag('f').id(t.id).u64(20).take());
  const CallResult more = t.redeem(150);
  ASSERT_TRUE(more.ok()) << more.outcome;
  EXPECT_EQ(more.change_log, r_record(t.id, 120, 20));
  EXPECT_EQ(t.balance(t.L()), 5u + 120);
  EXPECT_EQ(t.balance(t.pool), 0u);
  // A receipt at the top of the u64 range: the channel's ceiling, not an overflow.
  ASSERT_TRUE(t.open(1).ok());
  const CallResult top = t.redeem(UINT64_MAX);
  ASSERT_TRUE(top.ok()) << top.outcome;
  EXPECT_EQ(top.change_log, r_record(t.id, 121, 1));
}

TEST(Bandwidth, ReceiptsForAnotherChannelOrAmountAreRefused) {
  Channels t;
  ASSERT_TRUE(t.open(100).ok());
  const SigningKey other = key_of(9);
  const Key32 o = other.public_key();
  struct Case {
    const char* name;
    Key32 sender;  // the relay redeeming
    Key32 payer;   // as the instruction names it
    Key32 reader;  // as the instruction names it
    Sig64 signature;
    const char* outcome;
  };
  const Case cases[] = {
      {"signed for another payer's channel", t.L(), t.P(), t.R(),
       t.receipt(t.reader, bandwidth_channel_id(o, t.R(), t.L()), 40), "the receipt is not signed by the reader"},
      {"signed for another relay's channel", t.L(), t.P(), t.R(),
       t.receipt(t.reader, bandwidth_channel_id(t.P(), t.R(), o), 40), "the receipt is not signed by the reader"},
      {"signed for another reader's channel", t.L(), t.P(), t.R(),
       t.receipt(t.reader, bandwidth_channel_id(t.P(), o, t.L()), 40), "the receipt is not signed by the reader"},
      {"signed for another amount", t.L(), t.P(), t.R(), t.receipt(t.reader, t.id, 41),
       "the receipt is not signed by the reader"},
      {"signed by someone else", t.L(), t.P(), t.R(), t.receipt(other, t.id, 40),
       "the receipt is not signed by the reader"},
      {"another relay redeems", o, t.P(), t.R(), t.receipt(t.reader, t.id, 40), "no such channel"},
      {"the channel names another reader", t.L(), t.P(), o, t.receipt(other, t.id, 40), "no such channel"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(t.run(k.sender, BI{BI::Redeem{k.payer, k.reader, 40, k.signature}}).outcome, k.outcome);
  }
  EXPECT_EQ(t.channel(), (BandwidthChannel{100, 0, std::nullopt}));
  EXPECT_EQ(t.balance(t.L()), 5u);
  ASSERT_TRUE(t.redeem(40).ok());  // the genuine receipt still works

  // A reader that is not a point of the curve can sign nothing: every receipt is refused.
  Key32 not_a_key{};
  not_a_key.fill(0xff);
  ASSERT_FALSE(ed25519_is_point(not_a_key));
  ASSERT_TRUE(t.run(t.P(), BI{BI::OpenChannel{not_a_key, t.L(), 10}}).ok());
  const Hash32 bad = bandwidth_channel_id(t.P(), not_a_key, t.L());
  EXPECT_EQ(t.run(t.L(), BI{BI::Redeem{t.P(), not_a_key, 0, t.receipt(t.reader, bad, 0)}}).outcome,
            "the receipt is not signed by the reader");
}

TEST(Bandwidth, WithdrawalAroundTheUnlockSecond) {
  Channels t;
  ASSERT_TRUE(t.open(100).ok());
  EXPECT_EQ(t.withdraw().outcome, "start the withdrawal first");
  const uint64_t announced = t.time;
  const CallResult s = t.start();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.change_log, RecordBytes{}.tag('s').id(t.id).u64(announced + 86'400).take());

  t.time = announced + 86'399;
  EXPECT_EQ(t.withdraw().outcome, "the withdrawal delay has not passed");
  ASSERT_TRUE(t.redeem(30).ok());  // the relay is still paid during the delay
  ASSERT_TRUE(t.open(20).ok());    // a top-up keeps the announcement
  EXPECT_EQ(t.channel(), (BandwidthChannel{90, 30, static_cast<int64_t>(announced + 86'400)}));

  t.time = announced + 86'400;
  const CallResult w = t.withdraw();
  ASSERT_TRUE(w.ok()) << w.outcome;
  EXPECT_EQ(w.change_log, RecordBytes{}.tag('w').id(t.id).u64(90).take());
  EXPECT_EQ(t.balance(t.P()), 1'000u - 120 + 90);
  EXPECT_EQ(t.balance(t.pool), 0u);
  EXPECT_EQ(t.channel(), (BandwidthChannel{0, 30, std::nullopt}));
  EXPECT_EQ(t.withdraw().outcome, "start the withdrawal first");
  EXPECT_EQ(t.redeem(60).outcome, "nothing new to redeem");  // nothing locked any more

  // Announcing again moves the unlock to a day after the new announcement; an empty escrow
  // withdraws as 0.
  ASSERT_TRUE(t.start().ok());
  t.time += 50;
  ASSERT_TRUE(t.start().ok());
  t.time += 86'399;
  EXPECT_EQ(t.withdraw().outcome, "the withdrawal delay has not passed");
  t.time += 1;
  const CallResult empty = t.withdraw();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.change_log, RecordBytes{}.tag('w').id(t.id).u64(0).take());
  // A relay may redeem after the unlock time too, as long as escrow remains.
  ASSERT_TRUE(t.open(10).ok());
  ASSERT_TRUE(t.start().ok());
  t.time += 100'000;
  ASSERT_TRUE(t.redeem(35).ok());
  EXPECT_EQ(t.channel().escrow, 5u);
}

TEST(Bandwidth, OpeningCases) {
  Channels t;
  const CallResult empty = t.open(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.change_log, RecordBytes{}.tag('f').id(t.id).u64(0).take());
  EXPECT_EQ(t.channel(), (BandwidthChannel{0, 0, std::nullopt}));

  EXPECT_EQ(t.open(1'001).outcome, "insufficient funds");
  EXPECT_EQ(t.balance(t.P()), 1'000u);
  const Hash32 unfunded = bandwidth_channel_id(t.L(), t.R(), t.P());  // L holds only 5
  EXPECT_EQ(t.run(t.L(), BI{BI::OpenChannel{t.R(), t.P(), 6}}).outcome, "insufficient funds");
  EXPECT_FALSE(load_bandwidth_channel(t.c, unfunded).value().has_value());

  t.exec("UPDATE bandwidth_channels SET escrow='18446744073709551615'");
  EXPECT_EQ(t.open(1).outcome, "escrow overflow");
  EXPECT_EQ(t.balance(t.P()), 1'000u);
  EXPECT_TRUE(t.open(0).ok());
}

TEST(Bandwidth, PriceAndTouchedAccounts) {
  Channels t;
  const CallResult price = t.run(t.L(), BI{BI::SetPrice{7}});
  ASSERT_TRUE(price.ok());
  EXPECT_EQ(price.change_log, RecordBytes{}.tag('p').id(t.L()).u64(7).take());
  EXPECT_EQ(price.touched, (std::vector<Key32>{t.L(), t.pool}));
  ASSERT_TRUE(t.run(t.L(), BI{BI::SetPrice{0}}).ok());
  auto st = t.c.prepare("SELECT relay,price FROM bandwidth_relays");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->column_blob32(0).value(), t.L());
  EXPECT_EQ(st->column_text(1).value(), "0");
  EXPECT_FALSE(st->step().value());

  // The program's account is touched by every instruction that decodes, also when it is refused.
  EXPECT_EQ(t.withdraw().touched, (std::vector<Key32>{t.P(), t.pool}));
  const CallResult bad = t.call(execute_bandwidth_instruction, t.P(), Bytes{5});
  EXPECT_EQ(bad.outcome, "invalid bandwidth instruction");
  EXPECT_EQ(bad.touched, (std::vector<Key32>{t.P()}));
  for (const Bytes& data : {Bytes{}, Bytes{0, 1, 2, 3, 4, 5, 6, 7}, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
    EXPECT_EQ(t.call(execute_bandwidth_instruction, t.P(), data).outcome, "invalid bandwidth instruction");
  }
  const CallAccount one{t.L(), true};
  EXPECT_EQ(t.call(execute_bandwidth_instruction, t.L(), encode_bandwidth_instruction(BI{BI::SetPrice{1}}),
                   std::span<const CallAccount>(&one, 1))
                .outcome,
            "the bandwidth program takes no accounts");
}

TEST(Bandwidth, DamagedStateIsAnInternalError) {
  {
    Channels t;
    ASSERT_TRUE(t.open(100).ok());
    t.exec("UPDATE bandwidth_channels SET redeemed='1x'");
    EXPECT_TRUE(t.redeem(10).outcome.starts_with("internal: ")) << t.redeem(10).outcome;
  }
  {
    Channels t;  // a pool that lost coins it owes
    ASSERT_TRUE(t.open(100).ok());
    t.fund(t.pool, 10);
    EXPECT_EQ(t.redeem(50).outcome, "internal: bandwidth pool short");
    EXPECT_EQ(t.balance(t.L()), 5u);
    EXPECT_EQ(t.channel(), (BandwidthChannel{100, 0, std::nullopt}));
  }
  {
    Channels t;  // a relay whose balance cannot take the payment: no damage, a rejection
    ASSERT_TRUE(t.open(100).ok());
    t.fund(t.L(), UINT64_MAX);
    EXPECT_EQ(t.redeem(50).outcome, "recipient balance overflow");
    EXPECT_EQ(t.balance(t.pool), 100u);
  }
  {
    Channels t;
    t.fund(t.pool, UINT64_MAX);
    EXPECT_EQ(t.open(1).outcome, "pool overflow");
  }
}

// Random channel traffic among two payers, two readers and two relays: the pool always holds at
// least every channel's escrow, exactly as much while nothing else paid into it, and no coin is
// made or lost.
TEST(Bandwidth, PoolCoversEveryChannelAfterRandomSequences) {
  for (const bool gifts : {false, true}) {
    SCOPED_TRACE(gifts ? "with transfers into the pool" : "without transfers into the pool");
    BuiltinLedger t;
    const SigningKey keys[] = {key_of(11), key_of(12), key_of(13), key_of(14), key_of(15), key_of(16)};
    const Key32 payers[] = {keys[0].public_key(), keys[1].public_key()};
    const SigningKey* readers[] = {&keys[2], &keys[3]};
    const Key32 relays[] = {keys[4].public_key(), keys[5].public_key()};
    for (const SigningKey& k : keys) t.fund(k.public_key(), 10'000);
    const Key32 pool = bandwidth_program_id();
    std::map<Hash32, uint64_t> receipts;  // the highest receipt each reader gave per channel
    std::mt19937_64 rng(gifts ? 7 : 3);
    uint64_t gifted = 0;
    int successes = 0;
    for (int step = 0; step < 600; ++step) {
      const Key32& payer = payers[rng() % 2];
      const SigningKey& reader = *readers[rng() % 2];
      const Key32& relay = relays[rng() % 2];
      const Hash32 id = bandwidth_channel_id(payer, reader.public_key(), relay);
      CallResult r;
      switch (rng() % 6) {
        case 0:
        case 1:
          r = t.call(execute_bandwidth_instruction, payer,
                     encode_bandwidth_instruction(BI{BI::OpenChannel{reader.public_key(), relay, rng() % 400}}));
          break;
        case 2: {
          const uint64_t amount = receipts[id] += rng() % 300;
          const Sig64 sig = reader.sign(ByteView(bandwidth_receipt_message(id, amount)));
          r = t.call(execute_bandwidth_instruction, relay,
                     encode_bandwidth_instruction(BI{BI::Redeem{payer, reader.public_key(), amount, sig}}));
          break;
        }
        case 3:
          r = t.call(execute_bandwidth_instruction, payer,
                     encode_bandwidth_instruction(BI{BI::StartWithdrawal{reader.public_key(), relay}}));
          break;
        case 4:
          r = t.call(execute_bandwidth_instruction, payer,
                     encode_bandwidth_instruction(BI{BI::Withdraw{reader.public_key(), relay}}));
          break;
        default:
          t.time += rng() % 40'000;
          if (gifts && rng() % 4 == 0) {
            gifted += 3;
            t.fund(pool, t.balance(pool) + 3);
          }
          continue;
      }
      ASSERT_FALSE(r.outcome.starts_with("internal")) << r.outcome;
      successes += r.ok();
      uint64_t owed = 0;
      auto st = t.c.prepare("SELECT escrow FROM bandwidth_channels");
      while (st->step().value()) owed += parse_amount_text(st->column_text(0).value()).value();
      ASSERT_EQ(t.balance(pool), owed + gifted) << "step " << step;
      ASSERT_EQ(t.total_balances(), 60'000u + gifted);
    }
    EXPECT_GT(successes, 200);
  }
}

TEST(Bandwidth, ThroughTheLedgersRoutes) {
  Channels t;
  t.fund(t.P(), 1'000'000);
  t.fund(t.L(), 1'000'000);
  t.totals.supply = t.total_balances();
  const V1Action open{
      V1Action::Call{bandwidth_program_id(), {}, encode_bandwidth_instruction(BI{BI::OpenChannel{t.R(), t.L(), 500}})}};
  const V1Action start{
      V1Action::Call{bandwidth_program_id(), {}, encode_bandwidth_instruction(BI{BI::StartWithdrawal{t.R(), t.L()}})}};
  const V1Action redeem{
      V1Action::Call{bandwidth_program_id(),
                     {},
                     encode_bandwidth_instruction(BI{BI::Redeem{t.P(), t.R(), 200, t.receipt(t.reader, t.id, 200)}})}};
  EXPECT_EQ(t.apply(t.payer, {open, start}), (V1TxResult{0, ""}));
  EXPECT_EQ(t.channel(), (BandwidthChannel{500, 0, static_cast<int64_t>(t.time + 86'400)}));
  // Both actions are undone together when the second fails.
  EXPECT_EQ(t.apply(t.payer, {open, redeem}), (V1TxResult{1, "action 1: no such channel"}));
  EXPECT_EQ(t.channel().escrow, 500u);
  EXPECT_EQ(t.apply(t.relay, {redeem, redeem}), (V1TxResult{1, "action 1: nothing new to redeem"}));
  EXPECT_EQ(t.apply(t.relay, {redeem}), (V1TxResult{0, ""}));
  EXPECT_EQ(t.channel(), (BandwidthChannel{300, 200, static_cast<int64_t>(t.time + 86'400)}));
  EXPECT_EQ(t.balance(t.pool), 300u);
  EXPECT_EQ(t.totals.supply, t.total_balances());  // only the fees left the balances
  EXPECT_GT(t.totals.burned, 0u);
}

}  // namespace
}  // namespace pb
