#include "ledgerd/builtins/token.hpp"

#include <gtest/gtest.h>

#include <random>

#include "builtin_fixture.hpp"
#include "common/encoding.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/state/values.hpp"

namespace pb {
namespace {

using namespace pb::testing;
using TI = TokenInstruction;

constexpr uint64_t kCoin = 1'000'000'000;

// Three funded accounts (A issues), and a token of A created by A's first transaction.
struct TokenChain : BuiltinChain {
  SigningKey a = key_of(1), b = key_of(2), c3 = key_of(3);
  Key32 pa = a.public_key(), pb = b.public_key(), pc = c3.public_key();
  Hash32 token{};

  TokenChain() {
    for (const Key32& id : {pa, pb, pc}) fund(id, 10 * kCoin);
  }
  Hash32 create(const SigningKey& k, uint64_t max_supply, uint8_t decimals = 6) {
    const uint64_t seq = sequences[k.public_key()];
    V1Transaction probe;  // the id comes from the hash of the transaction run() will sign
    probe.network = kNetwork;
    probe.account = k.public_key();
    probe.sequence = seq;
    probe.max_fee = 1'000'000;
    probe.compute_limit = 2'000;
    probe.actions = {token_call(TI::Create{decimals, max_supply, "ZLT", "Zolt token"})};
    PB_CHECK(run(k, probe.actions).code == 0, "create");
    return token_id(v1_tx_hash(probe), 0);
  }
  uint64_t held(const Hash32& t, const Key32& id) { return token_balance(c, t, id).value(); }
  TokenRow row(const Hash32& t) { return load_token(c, t).value().value(); }
};

Bytes record(std::initializer_list<ByteView> pieces) {
  Writer w;
  for (ByteView p : pieces) w.bytes(p);
  return std::move(w).take();
}
Bytes b_record(const Hash32& t, const Key32& id, uint64_t v) {
  Writer w;
  w.u8('B').bytes(ByteView(t)).bytes(ByteView(id)).be64(v);
  return std::move(w).take();
}
Bytes s_record(const Hash32& t, uint64_t supply, uint64_t minted) {
  Writer w;
  w.u8('S').bytes(ByteView(t)).be64(supply).be64(minted);
  return std::move(w).take();
}
Bytes a_record(const Hash32& t, const Key32& owner, const Key32& spender, uint64_t amount, uint64_t expiry) {
  Writer w;
  w.u8('A').bytes(ByteView(t)).bytes(ByteView(owner)).bytes(ByteView(spender)).be64(amount).be64(expiry);
  return std::move(w).take();
}

TEST(TokenProgram, CreateMintTransferChangeLogBytes) {
  TokenChain ch;
  // The id of a token is the hash of its creating transaction, so it cannot be minted in that same
  // transaction: a create, then a mint and a transfer together.
  ch.token = ch.create(ch.a, 1'000'000, 6);
  Writer c;
  c.u8('C').bytes(ByteView(ch.token)).bytes(ByteView(ch.pa)).u8(6).be64(1'000'000);
  EXPECT_EQ(ch.last_log.size(), 74u);
  EXPECT_EQ(ch.last_log, std::move(c).take());
  // The block's effects: the proposer's share, the result record with the sender's balance, then
  // the change log behind its length.
  Writer f, v, t;
  f.u8('F').bytes(ByteView(ch.payout)).be64(50);
  v.u8('V').bytes(ByteView(ch.last_tx_hash)).be32(0).be64(2'000).be64(500);
  v.bytes(ByteView(ch.pa)).be64(10 * kCoin - kCoin - 500).be64(1);
  t.u8('T').be64(74).bytes(ch.last_log);
  EffectsHasher effects;
  effects.feed(std::move(f).take()).feed(std::move(v).take()).feed(std::move(t).take());
  EXPECT_EQ(ch.hasher.finalize(), effects.finalize());
  EXPECT_EQ(ch.balance(ch.pa), 10 * kCoin - kCoin - BuiltinChain::kFee);
  EXPECT_EQ(ch.totals.burned, kCoin + 450);  // the creation fee and 90% of the transaction fee
  EXPECT_EQ(ch.row(ch.token), (TokenRow{ch.pa, 1'000'000, 0, 0}));

  EXPECT_EQ(ch.run(ch.a, {token_call(TI::Mint{ch.token, ch.pa, 600}), token_call(TI::Transfer{ch.token, ch.pb, 250})}),
            ok());
  const Bytes expected = record({s_record(ch.token, 600, 600), b_record(ch.token, ch.pa, 600),
                                 b_record(ch.token, ch.pa, 350), b_record(ch.token, ch.pb, 250)});
  EXPECT_EQ(ch.last_log.size(), 49u + 3 * 73);
  EXPECT_EQ(ch.last_log, expected);
  // Only the sender is listed for record V: the token program touches no native balance here.
  EXPECT_EQ(ch.last_touched, (std::vector<Key32>{ch.pa, ch.pa}));
  EXPECT_EQ(ch.held(ch.token, ch.pa), 350u);
  EXPECT_EQ(ch.held(ch.token, ch.pb), 250u);

  // The stored row as the table holds it.
  auto st = ch.c.prepare("SELECT decimals,max_supply,supply,minted,symbol,name FROM tokens");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->column_int64(0).value(), 6);
  EXPECT_EQ(st->column_text(1).value(), "1000000");
  EXPECT_EQ(st->column_text(2).value(), "600");
  EXPECT_EQ(st->column_text(3).value(), "600");
  EXPECT_EQ(to_bytes(st->column_blob(4).value()), to_bytes(as_bytes(std::string_view("ZLT"))));
  EXPECT_EQ(to_bytes(st->column_blob(5).value()), to_bytes(as_bytes(std::string_view("Zolt token"))));
}

TEST(TokenProgram, DataThatDoesNotDecode) {
  TokenChain ch;
  Writer create0;  // a Create with max_supply 0
  create0.u8(0).u8(2).le64(0).u8(1).u8('Z').u8(1).u8('z');
  const Bytes cases[] = {
      {},                         // empty
      {6},                        // tag out of range
      {0x81, 0x00},               // tag 1 not minimal
      Bytes(1 + 32 + 32 + 7, 1),  // Mint cut short
      Bytes(1 + 32 + 8 + 1, 3),   // Burn with a byte left over
      std::move(create0).take(),
  };
  for (const Bytes& data : cases) {
    const uint64_t before = ch.balance(ch.pa);
    EXPECT_EQ(ch.run(ch.a, raw_call(token_program_id(), data)), failed("action 0: invalid token instruction"))
        << to_hex(data);
    EXPECT_EQ(before - ch.balance(ch.pa), BuiltinChain::kFee);
  }
}

TEST(TokenProgram, CreateUndoneWithItsTransaction) {
  TokenChain ch;
  const uint128 burned = ch.totals.burned;
  // A later action fails: no token, no creation fee, no burn beyond the transaction fee.
  EXPECT_EQ(ch.run(ch.a, {token_call(TI::Create{0, 5, "X", "x"}), V1Action{V1Action::Transfer{ch.pb, 100 * kCoin}}}),
            failed("action 1: insufficient funds"));
  EXPECT_EQ(ch.count("SELECT COUNT(*) FROM tokens"), 0);
  EXPECT_EQ(ch.balance(ch.pa), 10 * kCoin - BuiltinChain::kFee);
  EXPECT_EQ(ch.totals.burned, burned + 450);
  EXPECT_EQ(ch.totals.supply + ch.totals.burned, 30 * kCoin);

  // Less than one coin left after the fee: refused, nothing remains.
  const SigningKey poor = key_of(9);
  ch.fund(poor.public_key(), kCoin);
  EXPECT_EQ(ch.run(poor, token_call(TI::Create{0, 5, "X", "x"})),
            failed("action 0: cannot pay the token creation fee"));
  EXPECT_EQ(ch.count("SELECT COUNT(*) FROM tokens"), 0);
  EXPECT_EQ(ch.balance(poor.public_key()), kCoin - BuiltinChain::kFee);

  // Two creates in one transaction get two ids and cost two coins.
  EXPECT_EQ(ch.run(ch.b, {token_call(TI::Create{0, 5, "X", "x"}), token_call(TI::Create{0, 5, "X", "x"})}), ok());
  EXPECT_EQ(ch.count("SELECT COUNT(*) FROM tokens"), 2);
  EXPECT_EQ(ch.balance(ch.pb), 8 * kCoin - BuiltinChain::kFee);
}

TEST(TokenProgram, MintTransferBurnRules) {
  TokenChain ch;
  ch.token = ch.create(ch.a, 1'000);
  const Hash32 unknown = filled<32>(0x55);
  struct Case {
    SigningKey* who;
    V1Action action;
    V1TxResult result;
  } cases[] = {
      {&ch.a, token_call(TI::Mint{unknown, ch.pa, 1}), failed("action 0: unknown token")},
      {&ch.b, token_call(TI::Mint{ch.token, ch.pb, 1}), failed("action 0: only the issuer mints")},
      {&ch.a, token_call(TI::Mint{ch.token, ch.pa, 1'001}), failed("action 0: over the maximum supply")},
      {&ch.a, token_call(TI::Mint{ch.token, ch.pb, UINT64_MAX}), failed("action 0: over the maximum supply")},
      {&ch.a, token_call(TI::Mint{ch.token, filled<32>(0x77), 300}), ok()},  // to an id with no account
      {&ch.a, token_call(TI::Mint{ch.token, ch.pa, 700}), ok()},
      {&ch.a, token_call(TI::Mint{ch.token, ch.pa, 1}), failed("action 0: over the maximum supply")},
      {&ch.a, token_call(TI::Mint{ch.token, ch.pa, UINT64_MAX}), failed("action 0: over the maximum supply")},
      {&ch.a, token_call(TI::Mint{ch.token, ch.pa, 0}), ok()},
      {&ch.b, token_call(TI::Transfer{unknown, ch.pa, 0}), failed("action 0: unknown token")},
      {&ch.b, token_call(TI::Transfer{ch.token, ch.pa, 1}), failed("action 0: insufficient token balance")},
      {&ch.b, token_call(TI::Burn{unknown, 0}), failed("action 0: unknown token")},
      {&ch.b, token_call(TI::Burn{ch.token, 1}), failed("action 0: insufficient token balance")},
  };
  for (Case& k : cases) EXPECT_EQ(ch.run(*k.who, k.action), k.result) << k.result.log;
  EXPECT_FALSE(load_account(ch.c, filled<32>(0x77)).value().has_value());
  EXPECT_EQ(ch.held(ch.token, filled<32>(0x77)), 300u);

  // Burned units leave the supply but still count as minted: the cap stays reached.
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Burn{ch.token, 400})), ok());
  EXPECT_EQ(ch.last_log, record({b_record(ch.token, ch.pa, 300), s_record(ch.token, 600, 1'000)}));
  EXPECT_EQ(ch.row(ch.token), (TokenRow{ch.pa, 1'000, 600, 1'000}));
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Mint{ch.token, ch.pa, 1})), failed("action 0: over the maximum supply"));

  // A transfer to oneself writes the debit and the credit; of the whole balance the row goes and
  // comes back.
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Transfer{ch.token, ch.pa, 300})), ok());
  EXPECT_EQ(ch.last_log, record({b_record(ch.token, ch.pa, 0), b_record(ch.token, ch.pa, 300)}));
  EXPECT_EQ(ch.held(ch.token, ch.pa), 300u);
  // A zero transfer by an account holding nothing writes two zero records and leaves no row.
  EXPECT_EQ(ch.run(ch.b, token_call(TI::Transfer{ch.token, ch.pc, 0})), ok());
  EXPECT_EQ(ch.last_log, record({b_record(ch.token, ch.pb, 0), b_record(ch.token, ch.pc, 0)}));
  EXPECT_EQ(ch.count("SELECT COUNT(*) FROM token_balances"), 2);
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Burn{ch.token, 300})), ok());
  EXPECT_EQ(ch.count("SELECT COUNT(*) FROM token_balances"), 1);
  EXPECT_EQ(ch.row(ch.token), (TokenRow{ch.pa, 1'000, 300, 1'000}));
}

TEST(TokenProgram, ApprovalsAndTheirExpiry) {
  TokenChain ch;
  ch.token = ch.create(ch.a, 1'000);
  ASSERT_EQ(ch.run(ch.a, token_call(TI::Mint{ch.token, ch.pa, 500})), ok());
  const uint64_t t = ch.time;
  const char* period = "action 0: an approval must expire within the allowed period";
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Approve{filled<32>(0x55), ch.pb, 1, t + 5})),
            failed("action 0: unknown token"));
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Approve{ch.token, ch.pa, 1, t + 5})),
            failed("action 0: an account cannot approve itself"));
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Approve{ch.token, ch.pb, 1, t})), failed(period));
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Approve{ch.token, ch.pb, 1, t + APPROVAL_MAX_PERIOD + 1})), failed(period));
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Approve{ch.token, ch.pb, 1, UINT64_MAX})), failed(period));
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Approve{ch.token, ch.pb, 1, t + APPROVAL_MAX_PERIOD})), ok());
  // A new approval replaces the earlier one; amounts are not added.
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Approve{ch.token, ch.pb, 300, t + 10})), ok());
  EXPECT_EQ(ch.last_log, a_record(ch.token, ch.pa, ch.pb, 300, t + 10));
  EXPECT_EQ(load_token_approval(ch.c, ch.token, ch.pa, ch.pb).value(), (TokenApproval{300, t + 10}));

  EXPECT_EQ(ch.run(ch.c3, token_call(TI::TransferFrom{ch.token, ch.pa, ch.pc, 1})), failed("action 0: no approval"));
  EXPECT_EQ(ch.run(ch.b, token_call(TI::TransferFrom{ch.token, ch.pa, ch.pc, 301})),
            failed("action 0: over the approved amount"));
  ch.time = t + 10;  // usable at its expiry second
  EXPECT_EQ(ch.run(ch.b, token_call(TI::TransferFrom{ch.token, ch.pa, ch.pc, 100})), ok());
  EXPECT_EQ(ch.last_log, record({a_record(ch.token, ch.pa, ch.pb, 200, t + 10), b_record(ch.token, ch.pa, 400),
                                 b_record(ch.token, ch.pc, 100)}));
  ch.time = t + 11;
  EXPECT_EQ(ch.run(ch.b, token_call(TI::TransferFrom{ch.token, ch.pa, ch.pc, 1})),
            failed("action 0: approval expired"));
  EXPECT_EQ(ch.count("SELECT COUNT(*) FROM token_approvals"), 1);  // an expired approval stays

  // Amount 0 removes it, whatever the expiry says, and records the expiry as given.
  EXPECT_EQ(ch.run(ch.a, token_call(TI::Approve{ch.token, ch.pb, 0, 0})), ok());
  EXPECT_EQ(ch.last_log, a_record(ch.token, ch.pa, ch.pb, 0, 0));
  EXPECT_EQ(ch.count("SELECT COUNT(*) FROM token_approvals"), 0);

  // Using exactly the approved amount deletes the approval.
  const uint64_t t2 = ch.time;
  ASSERT_EQ(ch.run(ch.a, token_call(TI::Approve{ch.token, ch.pb, 400, t2 + 1})), ok());
  EXPECT_EQ(ch.run(ch.b, token_call(TI::TransferFrom{ch.token, ch.pa, ch.pb, 400})), ok());
  EXPECT_EQ(Bytes(ch.last_log.begin(), ch.last_log.begin() + 113), a_record(ch.token, ch.pa, ch.pb, 0, t2 + 1));
  EXPECT_EQ(ch.count("SELECT COUNT(*) FROM token_approvals"), 0);
  EXPECT_EQ(ch.run(ch.b, token_call(TI::TransferFrom{ch.token, ch.pa, ch.pb, 0})), failed("action 0: no approval"));

  // An approval above what the owner holds: the transfer fails and the approval keeps its amount.
  ASSERT_EQ(ch.run(ch.a, token_call(TI::Approve{ch.token, ch.pc, 50, t2 + 100})), ok());
  EXPECT_EQ(ch.held(ch.token, ch.pa), 0u);
  EXPECT_EQ(ch.run(ch.c3, token_call(TI::TransferFrom{ch.token, ch.pa, ch.pc, 10})),
            failed("action 0: insufficient token balance"));
  EXPECT_EQ(load_token_approval(ch.c, ch.token, ch.pa, ch.pc).value(), (TokenApproval{50, t2 + 100}));
}

TEST(TokenProgram, DamagedRowsAreInternalErrors) {
  TokenChain ch;
  ch.token = ch.create(ch.a, 1'000);
  ASSERT_TRUE(ch.c.execute_batch("UPDATE tokens SET supply='+0007'"));
  EXPECT_EQ(ch.row(ch.token).supply, 7u);  // read leniently, as stored values are
  ASSERT_TRUE(ch.c.execute_batch("UPDATE tokens SET supply='7x'"));
  EXPECT_FALSE(load_token(ch.c, ch.token));
  ASSERT_TRUE(ch.c.execute_batch("UPDATE tokens SET supply='0', issuer=X'00'"));
  auto r = load_token(ch.c, ch.token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stored issuer");
}

// Random mints, transfers, burns, approvals and spends by four accounts over two tokens, with
// zero amounts, transfers to oneself, unknown tokens and expiring approvals: after every
// transaction each token's supply is the sum of its balances, supply <= minted <= max supply,
// minted never falls, no zero amount is stored, and native coins are conserved.
TEST(TokenProgram, SupplyInvariantsUnderRandomUse) {
  TokenChain ch;
  const SigningKey d = key_of(4);
  ch.fund(d.public_key(), 10 * kCoin);
  std::vector<const SigningKey*> who{&ch.a, &ch.b, &ch.c3, &d};
  const uint128 coins = ch.totals.supply;
  std::vector<Hash32> tokens{ch.create(ch.a, 100'000), ch.create(ch.b, 900)};
  std::map<Hash32, uint64_t> minted_before;
  std::mt19937_64 rng(21);
  auto pick = [&] { return who[rng() % who.size()]->public_key(); };
  auto amount = [&] { return rng() % 5 == 0 ? 0 : rng() % 120; };
  int successes = 0, failures = 0;
  for (int i = 0; i < 300; ++i) {
    ch.time += rng() % 3;
    const size_t which = rng() % tokens.size();
    // Now and then the issuer mints first, so that most of the cap gets used.
    const bool issuer_mints = rng() % 4 == 0;
    const SigningKey& sender = issuer_mints ? *who[which] : *who[rng() % who.size()];
    std::vector<V1Action> actions;
    if (issuer_mints) actions.push_back(token_call(TI::Mint{tokens[which], pick(), amount() * 3}));
    const int n = rng() % 3 == 0 ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      const Hash32 t = rng() % 20 == 0 ? filled<32>(0x55) : tokens[rng() % tokens.size()];
      switch (rng() % 6) {
        case 0: actions.push_back(token_call(TI::Mint{t, pick(), amount()})); break;
        case 1:
        case 2:
          actions.push_back(token_call(TI::Transfer{t, rng() % 4 == 0 ? sender.public_key() : pick(), amount()}));
          break;
        case 3: actions.push_back(token_call(TI::Burn{t, amount() / 4})); break;
        case 4: actions.push_back(token_call(TI::Approve{t, pick(), amount(), ch.time + rng() % 6})); break;
        default: actions.push_back(token_call(TI::TransferFrom{t, pick(), pick(), amount() / 2}));
      }
    }
    const V1TxResult r = ch.run(sender, std::move(actions));
    ASSERT_TRUE(r.code == 0 || r.log.rfind("action ", 0) == 0) << r.log;
    (r.code == 0 ? successes : failures)++;

    for (const Hash32& t : tokens) {
      const TokenRow row = ch.row(t);
      auto st = ch.c.prepare("SELECT amount FROM token_balances WHERE token=?1");
      ASSERT_TRUE(st && st->bind_blob(1, t));
      uint128 sum = 0;
      while (st->step().value()) {
        const uint64_t v = parse_base_units(st->column_text(0).value()).value();
        ASSERT_NE(v, 0u);
        sum += v;
      }
      ASSERT_EQ(sum, row.supply) << "transaction " << i;
      ASSERT_LE(row.supply, row.minted);
      ASSERT_LE(row.minted, row.max_supply);
      ASSERT_GE(row.minted, minted_before[t]);
      minted_before[t] = row.minted;
    }
    ASSERT_EQ(ch.count("SELECT COUNT(*) FROM token_approvals WHERE amount='0'"), 0);
    ASSERT_EQ(ch.totals.supply + ch.totals.burned, coins);
  }
  EXPECT_GT(successes, 80);
  EXPECT_GT(failures, 80);
  EXPECT_GT(minted_before[tokens[1]], 0u);
}

}  // namespace
}  // namespace pb
