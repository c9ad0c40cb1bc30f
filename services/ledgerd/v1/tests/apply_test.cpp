#include "ledgerd/v1/apply.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "formats/builtins.hpp"
#include "ledgerd/v1/check.hpp"
#include "ledgerd/v1/executor.hpp"
#include "v1_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;
constexpr uint64_t kTime = 1'000'000;

// A block being applied: a ledger with fee parameters (500 per signature, 10% to the proposer), the
// proposer's payout account P, the block's totals, budget and hasher, and a routing table the test
// fills. Signing keys: A (seed 1), S (seed 2).
struct Block {
  db::Connection c = v1_ledger();
  SigningKey a = key_of(1), s = key_of(2);
  Key32 payout = filled<32>(0xee);
  SupplyTotals totals{10'000'000, 0};
  uint64_t budget = BLOCK_COMPUTE_BUDGET;
  EffectsHasher hasher;
  ActionRoutes routes;

  Block() {
    const VoterPayout payouts[] = {{0, payout}};
    PB_CHECK(store_fee_params(c, 500, 10, payouts).has_value(), "fees");
    PB_CHECK(store_account(c, a.public_key(), 5'000'000, 3).has_value(), "fund A");
    PB_CHECK(store_account(c, s.public_key(), 5'000'000, 0).has_value(), "fund S");
  }

  V1Transaction sign(V1Transaction tx) const {
    tx.signatures = {own_auth(a, tx)};
    if (tx.sponsor) tx.signatures.push_back(own_auth(s, tx));
    return tx;
  }
  V1TxResult apply(const V1Transaction& tx) { return apply_raw(v1_samples::encode_signed(tx)); }
  V1TxResult apply_raw(const Bytes& raw) {
    auto r = apply_v1_transaction(c, kNetwork, raw, kTime, payout, totals, budget, hasher, routes);
    PB_CHECK(r.has_value(), r ? "" : r.error().text().c_str());
    return *r;
  }
  uint64_t balance(const Key32& id) { return balance_of(c, id); }
  uint64_t lane(uint16_t l = 0) { return lane_next(c, a.public_key(), l).value(); }
};

// The bytes of record V, written out field by field from the definition of the record.
Bytes v_record(const Hash32& tx_hash, uint32_t status, uint64_t used, uint64_t fee,
               const std::map<Key32, uint64_t>& balances, uint64_t next) {
  Writer w;
  w.u8('V').bytes(ByteView(tx_hash)).be32(status).be64(used).be64(fee);
  for (const auto& [id, balance] : balances) w.bytes(ByteView(id)).be64(balance);
  w.be64(next);
  return std::move(w).take();
}
Bytes f_record(const Key32& payout, uint64_t share) {
  Writer w;
  w.u8('F').bytes(ByteView(payout)).be64(share);
  return std::move(w).take();
}
Hash32 effects_of(std::initializer_list<Bytes> records) {
  EffectsHasher h;
  for (const Bytes& r : records) h.feed(r);
  return h.finalize();
}

TEST(V1Apply, SponsorChargedAndRefundedGoldenRecords) {
  Block b;
  const Key32 to = filled<32>(0x42);
  V1Transaction tx = transfer_tx(b.a.public_key(), to, 100);
  tx.sponsor = b.s.public_key();
  tx.sequence = 0;
  tx = b.sign(tx);
  // Worst fee 1,000 + 1,000 × 1 is charged up front; a transfer uses no units, so the fee is the base
  // fee of two signatures, 1,000: 100 to the proposer, 900 burned.
  EXPECT_EQ(b.apply(tx), (V1TxResult{0, ""}));
  EXPECT_EQ(b.balance(b.a.public_key()), 5'000'000u - 100);
  EXPECT_EQ(b.balance(b.s.public_key()), 5'000'000u - 1'000);
  EXPECT_EQ(b.balance(to), 100u);
  EXPECT_EQ(b.balance(b.payout), 100u);
  EXPECT_EQ(b.totals.supply, 10'000'000u - 900);
  EXPECT_EQ(b.totals.burned, 900u);
  EXPECT_EQ(b.lane(), 1u);
  EXPECT_EQ(b.budget, BLOCK_COMPUTE_BUDGET);
  EXPECT_EQ(load_account(b.c, b.a.public_key()).value()->nonce, 3u);  // nonces are not lanes

  const std::map<Key32, uint64_t> balances{
      {b.a.public_key(), 5'000'000 - 100}, {b.s.public_key(), 5'000'000 - 1'000}, {to, 100}};
  EXPECT_EQ(b.hasher.finalize(),
            effects_of({f_record(b.payout, 100), v_record(v1_tx_hash(tx), 0, 0, 1'000, balances, 1)}));
}

TEST(V1Apply, FeeFollowsPriceAndMaxFee) {
  {
    Block b;  // price 0: exactly the base fee
    V1Transaction tx = transfer_tx(b.a.public_key(), filled<32>(0x42), 1);
    tx.compute_price = 0;
    ASSERT_EQ(b.apply(b.sign(tx)).code, 0u);
    EXPECT_EQ(b.balance(b.a.public_key()), 5'000'000u - 1 - 500);
  }
  {
    Block b;  // max fee equal to the base fee with a price: pays the max fee, whatever was used
    b.routes.token = [](ExecContext&, std::span<const CallAccount>, ByteView, uint32_t) -> ExecOutcome { return {}; };
    V1Transaction tx = transfer_tx(b.a.public_key(), filled<32>(0x42), 1);
    tx.actions = {V1Action{V1Action::Call{token_program_id(), {}, {}}}};
    tx.compute_price = 7;
    tx.compute_limit = 5'000;
    tx.max_fee = 500;
    ASSERT_EQ(b.apply(b.sign(tx)).code, 0u);
    EXPECT_EQ(b.balance(b.a.public_key()), 5'000'000u - 500);
    EXPECT_EQ(b.budget, BLOCK_COMPUTE_BUDGET - 2'000);
  }
}

TEST(V1Apply, RejectedActionKeepsFeeAndLaneOnly) {
  Block b;
  // A stake handler that burns, logs a change and then rejects: none of it may survive.
  b.routes.stake = [](ExecContext& ctx, std::span<const CallAccount>, ByteView, uint32_t) -> ExecOutcome {
    ctx.burn = 1'000;
    append_change_record(ctx, 'S', {ByteView(ctx.tx.account)});
    ctx.touched.push_back(stake_program_id());
    PB_TRY_VOID(store_account(ctx.connection, ctx.tx.account, 1, 1));
    return reject("not bonded");
  };
  V1Transaction tx = transfer_tx(b.a.public_key(), filled<32>(0x42), 10);
  tx.actions.push_back(V1Action{V1Action::Call{stake_program_id(), {}, {}}});
  tx.compute_price = 2;
  tx.compute_limit = 10'000;
  tx.max_fee = 100'000;
  tx = b.sign(tx);
  EXPECT_EQ(b.apply(tx), (V1TxResult{1, "action 1: not bonded"}));
  const uint64_t fee = 500 + 2'000 * 2;                      // the built-in call's units
  EXPECT_EQ(b.balance(b.a.public_key()), 5'000'000u - fee);  // transfer undone, fee kept
  EXPECT_EQ(b.balance(filled<32>(0x42)), 0u);
  EXPECT_FALSE(load_account(b.c, filled<32>(0x42)).value().has_value());
  EXPECT_EQ(b.lane(), 1u);
  EXPECT_EQ(b.totals.burned, fee - fee / 10);  // only the fee's burn
  const std::map<Key32, uint64_t> balances{
      {b.a.public_key(), 5'000'000 - fee}, {filled<32>(0x42), 0}, {stake_program_id(), 0}};
  EXPECT_EQ(b.hasher.finalize(),
            effects_of({f_record(b.payout, fee / 10), v_record(v1_tx_hash(tx), 1, 2'000, fee, balances, 1)}));
}

TEST(V1Apply, ChangeLogRecordOnSuccess) {
  Block b;
  b.routes.token = [](ExecContext& ctx, std::span<const CallAccount>, ByteView data, uint32_t index) -> ExecOutcome {
    append_change_record(ctx, 'M', {data, be32_bytes(index)});
    ctx.burn = 7;
    return {};
  };
  V1Transaction tx = transfer_tx(b.a.public_key(), filled<32>(0x42), 0);
  tx.actions = {V1Action{V1Action::Call{token_program_id(), {}, Bytes{0xaa, 0xbb}}}};
  tx.compute_price = 0;
  tx.compute_limit = 2'000;
  tx = b.sign(tx);
  EXPECT_EQ(b.apply(tx), (V1TxResult{0, ""}));
  EXPECT_EQ(b.totals.burned, 7u + 450);
  const Bytes log{'M', 0xaa, 0xbb, 0, 0, 0, 0};
  Writer t;
  t.u8('T').be64(log.size()).bytes(log);
  EXPECT_EQ(b.hasher.finalize(),
            effects_of({f_record(b.payout, 50),
                        v_record(v1_tx_hash(tx), 0, 2'000, 500, {{b.a.public_key(), 5'000'000 - 500}}, 1),
                        std::move(t).take()}));
}

TEST(V1Apply, LaneSequencesInOneBlock) {
  Block b;
  V1Transaction t0 = transfer_tx(b.a.public_key(), filled<32>(0x42), 5);
  V1Transaction t1 = t0;
  t1.sequence = 1;
  EXPECT_EQ(b.apply(b.sign(t0)).code, 0u);
  EXPECT_EQ(b.apply(b.sign(t1)).code, 0u);
  EXPECT_EQ(b.lane(), 2u);
  const Hash32 before = b.hasher.finalize();
  const uint64_t balance = b.balance(b.a.public_key());
  const SupplyTotals totals = b.totals;
  EXPECT_EQ(b.apply(b.sign(t0)), (V1TxResult{1, "wrong sequence"}));  // a repeat leaves no trace
  EXPECT_EQ(b.hasher.finalize(), before);
  EXPECT_EQ(b.balance(b.a.public_key()), balance);
  EXPECT_EQ(b.totals.burned, totals.burned);
  EXPECT_EQ(b.lane(), 2u);
  EXPECT_EQ(b.apply_raw(Bytes{1, 2, 3}), (V1TxResult{1, "invalid v1 transaction"}));
  EXPECT_EQ(b.hasher.finalize(), before);
}

TEST(V1Apply, BlockBudgetRunsOut) {
  Block b;
  b.routes.token = [](ExecContext&, std::span<const CallAccount>, ByteView, uint32_t) -> ExecOutcome { return {}; };
  b.budget = 2'500;
  V1Transaction tx = transfer_tx(b.a.public_key(), filled<32>(0x42), 0);
  tx.actions = {V1Action{V1Action::Call{token_program_id(), {}, {}}}};
  tx.compute_limit = 2'000;
  tx.compute_price = 0;
  EXPECT_EQ(b.apply(b.sign(tx)).code, 0u);
  EXPECT_EQ(b.budget, 500u);  // the units used, not the limit
  tx.sequence = 1;
  tx.actions = {V1Action{V1Action::Transfer{filled<32>(0x42), 1}}};
  tx.compute_limit = 501;  // one above the remainder
  const Hash32 before = b.hasher.finalize();
  EXPECT_EQ(b.apply(b.sign(tx)), (V1TxResult{1, "compute limit too high"}));
  EXPECT_EQ(b.hasher.finalize(), before);
  EXPECT_EQ(b.lane(), 1u);
  tx.compute_limit = 500;
  EXPECT_EQ(b.apply(b.sign(tx)).code, 0u);
  EXPECT_EQ(b.budget, 500u);  // a transfer uses no units
  EXPECT_EQ(b.lane(), 2u);
}

TEST(V1Apply, TransfersAndActionOrder) {
  Block b;
  const Key32 a = b.a.public_key(), fresh = filled<32>(0x51), other = filled<32>(0x52);
  {  // to itself, above the balance: passes and changes nothing but the fee
    V1Transaction tx = transfer_tx(a, a, 1'000'000'000);
    tx.compute_price = 0;
    EXPECT_EQ(b.apply(b.sign(tx)), (V1TxResult{0, ""}));
    EXPECT_EQ(b.balance(a), 5'000'000u - 500);
  }
  {  // a zero transfer creates the recipient, which V lists
    V1Transaction tx = transfer_tx(a, fresh, 0);
    tx.sequence = 1;
    tx.compute_price = 0;
    EffectsHasher h0 = b.hasher;
    tx = b.sign(tx);
    EXPECT_EQ(b.apply(tx).code, 0u);
    EXPECT_TRUE(load_account(b.c, fresh).value().has_value());
    h0.feed(f_record(b.payout, 50)).feed(v_record(v1_tx_hash(tx), 0, 0, 500, {{a, 5'000'000 - 1'000}, {fresh, 0}}, 2));
    EXPECT_EQ(b.hasher.finalize(), h0.finalize());
  }
  {  // the second of three actions fails; the third never runs
    V1Transaction tx = transfer_tx(a, other, 10);
    tx.actions.push_back(V1Action{V1Action::Transfer{fresh, 100'000'000}});
    tx.actions.push_back(V1Action{V1Action::Handle{std::nullopt}});
    tx.sequence = 2;
    int handle_calls = 0;
    b.routes.handle = [&](ExecContext&, const V1Action&, uint32_t) -> ExecOutcome {
      ++handle_calls;
      return {};
    };
    EXPECT_EQ(b.apply(b.sign(tx)), (V1TxResult{1, "action 1: insufficient funds"}));
    EXPECT_EQ(handle_calls, 0);
    EXPECT_EQ(b.balance(other), 0u);
  }
  {  // a recipient at the top of the range
    ASSERT_TRUE(store_account(b.c, other, UINT64_MAX, 0));
    V1Transaction tx = transfer_tx(a, other, 1);
    tx.sequence = 3;
    EXPECT_EQ(b.apply(b.sign(tx)), (V1TxResult{1, "action 0: recipient balance overflow"}));
  }
}

TEST(V1Apply, BuiltinCallsAndRouting) {
  Block b;
  V1Transaction tx = transfer_tx(b.a.public_key(), filled<32>(0x42), 0);
  tx.compute_price = 1;
  auto run = [&](V1Action action, uint32_t limit) {
    tx.actions = {std::move(action)};
    tx.compute_limit = limit;
    V1Transaction s = b.sign(tx);
    ++tx.sequence;
    return b.apply(s);
  };
  // A limit of 1,999: the call's 2,000 units cross it; the fee covers the 1,999 units of the limit.
  b.routes.token = [](ExecContext&, std::span<const CallAccount>, ByteView, uint32_t) -> ExecOutcome { return {}; };
  uint64_t before = b.balance(b.a.public_key());
  EXPECT_EQ(run(V1Action{V1Action::Call{token_program_id(), {}, {}}}, 1'999),
            (V1TxResult{1, "action 0: compute limit exceeded"}));
  EXPECT_EQ(before - b.balance(b.a.public_key()), 500u + 1'999);

  // Accounts given to a built-in program: refused before any units are charged.
  before = b.balance(b.a.public_key());
  EXPECT_EQ(run(V1Action{V1Action::Call{escrow_program_id(), {CallAccount{filled<32>(3), true}}, {}}}, 5'000),
            (V1TxResult{1, "action 0: the escrow program takes no accounts"}));
  EXPECT_EQ(before - b.balance(b.a.public_key()), 500u);

  // Entries not yet filled are refused, never a crash.
  struct Missing {
    V1Action action;
    const char* log;
  } missing[] = {
      {V1Action{V1Action::Call{storage_program_id(), {}, {}}}, "action 0: the storage program is not available"},
      {V1Action{V1Action::Call{bandwidth_program_id(), {}, {}}}, "action 0: the bandwidth program is not available"},
      {V1Action{V1Action::Call{stake_program_id(), {}, {}}}, "action 0: the stake program is not available"},
      {V1Action{V1Action::Call{filled<32>(0x99), {}, {}}}, "action 0: programs are not available"},
      {V1Action{V1Action::Deploy{Bytes{1}}}, "action 0: programs are not available"},
      {V1Action{V1Action::Handle{std::nullopt}}, "action 0: handles are not available"},
      {V1Action{V1Action::CancelRecovery{}}, "action 0: recovery is not available"},
  };
  for (Missing& m : missing) EXPECT_EQ(run(m.action, 5'000), (V1TxResult{1, m.log})) << m.log;

  // A storage proof left unfinished fails the transaction without an action prefix.
  b.routes.storage = [](ExecContext& ctx, std::span<const CallAccount>, ByteView, uint32_t) -> ExecOutcome {
    ctx.pending_proof = PendingProof{true, 4, 3};
    return {};
  };
  EXPECT_EQ(run(V1Action{V1Action::Call{storage_program_id(), {}, {}}}, 5'000),
            (V1TxResult{1, "a storage proof must answer every challenge of its round"}));
}

TEST(V1Apply, ProgramRunsAndDeploys) {
  Block b;
  struct Seen {
    uint64_t budget;
    std::variant<ProgramRequest::Call, ProgramRequest::Deploy> request;
  };
  std::vector<Seen> seen;
  const Key32 written = filled<32>(0x31);
  b.routes.run_program = [&](db::Connection&, const Key32& signer, const ProgramRequest& r,
                             uint64_t budget) -> Result<ProgramOutcome> {
    EXPECT_EQ(signer, b.a.public_key());
    seen.push_back({budget, r.value});
    if (std::holds_alternative<ProgramRequest::Deploy>(r.value)) return ProgramOutcome{"", 0, 700, {}};
    return ProgramOutcome{"program returned 3", 1, 30'000, {written}};
  };
  b.routes.token = [](ExecContext&, std::span<const CallAccount>, ByteView, uint32_t) -> ExecOutcome { return {}; };

  V1Transaction tx = transfer_tx(b.a.public_key(), filled<32>(0x42), 0);
  tx.compute_limit = 100'000;
  tx.compute_price = 0;
  tx.actions = {V1Action{V1Action::Deploy{Bytes{7, 7}}}, V1Action{V1Action::Deploy{Bytes{7, 7}}},
                V1Action{V1Action::Call{token_program_id(), {}, {}}},
                V1Action{V1Action::Call{filled<32>(0x99), {CallAccount{filled<32>(5), true}}, Bytes{1}}}};
  tx = b.sign(tx);
  EXPECT_EQ(b.apply(tx), (V1TxResult{1, "action 3: program returned 3"}));
  ASSERT_EQ(seen.size(), 3u);
  const Hash32 h = v1_tx_hash(tx);
  EXPECT_EQ(std::get<ProgramRequest::Deploy>(seen[0].request).address, deploy_address(h, 0));
  EXPECT_EQ(std::get<ProgramRequest::Deploy>(seen[1].request).address, deploy_address(h, 1));
  EXPECT_NE(deploy_address(h, 0), deploy_address(h, 1));
  EXPECT_EQ(seen[0].budget, 100'000u);
  EXPECT_EQ(seen[1].budget, 99'300u);
  EXPECT_EQ(seen[2].budget, 100'000u - 1'400 - 2'000);
  const auto& call = std::get<ProgramRequest::Call>(seen[2].request);
  EXPECT_EQ(call.accounts, (std::vector<std::pair<Key32, uint8_t>>{{filled<32>(5), 1}}));
  EXPECT_EQ(call.data, Bytes{1});
  // The failed run's units count and the account it wrote shows in V.
  const std::map<Key32, uint64_t> balances{{b.a.public_key(), 5'000'000 - 500}, {written, 0}};
  EffectsHasher expected;
  expected.feed(f_record(b.payout, 50)).feed(v_record(h, 1, 1'400 + 2'000 + 30'000, 500, balances, 1));
  EXPECT_EQ(b.hasher.finalize(), expected.finalize());
}

TEST(V1Apply, SpendingKeyRows) {
  Block b;
  const SigningKey spender = key_of(9);
  register_key(b.c, b.a.public_key(), spender.public_key(), KeyRole{SpendingLimits{1'000, 1'500, {}, std::nullopt}});
  const Bytes stored = StoredKey::ed25519(spender.public_key()).stored_form();
  auto spent = [&]() -> std::string {
    auto st = b.c.prepare("SELECT day,spent FROM spending WHERE key=?1");
    PB_CHECK(st && st->bind_blob(1, stored), "spent");
    if (!st->step().value()) return "none";
    return std::to_string(st->column_int64(0).value()) + ":" + std::string(st->column_text(1).value());
  };
  V1Transaction tx = transfer_tx(b.a.public_key(), filled<32>(0x42), 400);
  tx.signatures = {registered_auth(b.a.public_key(), spender, tx)};
  EXPECT_EQ(b.apply(tx).code, 0u);
  EXPECT_EQ(spent(), std::to_string(kTime / 86'400) + ":400");

  // An action that fails leaves the row as it was.
  tx.sequence = 1;
  tx.actions.push_back(V1Action{V1Action::Transfer{filled<32>(0x43), 100'000'000}});
  tx.actions[0] = V1Action{V1Action::Transfer{filled<32>(0x42), 1}};
  ASSERT_TRUE(store_account(b.c, filled<32>(0x43), 0, 0));
  SpendingLimits wide{UINT64_MAX, UINT64_MAX, {}, std::nullopt};
  ASSERT_TRUE(b.c.execute_batch("DELETE FROM account_keys"));
  register_key(b.c, b.a.public_key(), spender.public_key(), KeyRole{wide});
  tx.signatures = {registered_auth(b.a.public_key(), spender, tx)};
  EXPECT_EQ(b.apply(tx), (V1TxResult{1, "action 1: insufficient funds"}));
  EXPECT_EQ(spent(), std::to_string(kTime / 86'400) + ":400");
}

// A sponsored transfer of 5,000 from A to its sponsor S, who is charged the worst fee of 2,000 up
// front and refunded 1,000 afterwards. With S near the top the refund may not fit after the
// transfer: that fails the transaction like a failed action (the transfer undone, the fee kept)
// and the block goes on.
TEST(V1Apply, RefundPastTheTopFailsTheTransaction) {
  struct Case {
    uint64_t below_top;  // S's room before the transaction
    V1TxResult result;
  } cases[] = {
      {4'000, {0, ""}},                                      // S ends exactly at the top
      {3'999, {1, "fee refund overflow"}},                   // one unit of the refund does not fit
      {3'000, {1, "fee refund overflow"}},                   // the transfer fits, no room for the refund
      {2'999, {1, "action 0: recipient balance overflow"}},  // the transfer itself does not fit
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.below_top);
    Block b;
    const Key32 pa = b.a.public_key(), ps = b.s.public_key();
    const uint64_t s_before = UINT64_MAX - k.below_top;
    ASSERT_TRUE(store_account(b.c, ps, s_before, 0));
    b.totals = SupplyTotals{uint128{5'000'000} + s_before, 0};
    V1Transaction tx = transfer_tx(pa, ps, 5'000);
    tx.sponsor = ps;
    tx = b.sign(tx);

    EXPECT_EQ(b.apply(tx), k.result);
    EXPECT_EQ(b.lane(), 1u);
    EXPECT_EQ(b.balance(b.payout), 100u);
    EXPECT_EQ(b.totals.burned, 900u);
    EXPECT_EQ(uint128{b.balance(pa)} + b.balance(ps) + b.balance(b.payout), b.totals.supply);
    const bool failed = k.result.code != 0;
    const uint64_t a_after = failed ? 5'000'000 : 5'000'000 - 5'000;
    const uint64_t s_after = failed ? s_before - 1'000 : UINT64_MAX;
    EXPECT_EQ(b.balance(pa), a_after);
    EXPECT_EQ(b.balance(ps), s_after);
    const std::map<Key32, uint64_t> balances{{pa, a_after}, {ps, s_after}};
    EXPECT_EQ(b.hasher.finalize(),
              effects_of({f_record(b.payout, 100), v_record(v1_tx_hash(tx), k.result.code, 0, 1'000, balances, 1)}));
  }
}

TEST(V1Apply, InternalErrorOfAHandlerUndoesItsWrites) {
  Block b;
  const Key32 victim = filled<32>(0x71);
  b.routes.token = [&](ExecContext& ctx, std::span<const CallAccount>, ByteView, uint32_t) -> ExecOutcome {
    PB_TRY_VOID(store_account(ctx.connection, victim, 999, 0));
    return fail("stored token unreadable");
  };
  V1Transaction tx = transfer_tx(b.a.public_key(), filled<32>(0x42), 0);
  tx.actions = {V1Action{V1Action::Call{token_program_id(), {}, {}}}};
  tx.compute_limit = 5'000;
  auto r = apply_v1_transaction(b.c, kNetwork, v1_samples::encode_signed(b.sign(tx)), kTime, b.payout, b.totals,
                                b.budget, b.hasher, b.routes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stored token unreadable");
  EXPECT_FALSE(load_account(b.c, victim).value().has_value());
  EXPECT_TRUE(b.c.execute_batch("SAVEPOINT v1_actions; RELEASE v1_actions"));  // no savepoint left open
}

TEST(V1Apply, AddToBalance) {
  Block b;
  const Key32 id = filled<32>(0x61);
  EXPECT_EQ(add_to_balance(b.c, id, 0).value(), std::optional<uint64_t>(0));  // creates the account
  EXPECT_TRUE(load_account(b.c, id).value().has_value());
  EXPECT_EQ(add_to_balance(b.c, id, 5).value(), std::optional<uint64_t>(5));
  EXPECT_EQ(add_to_balance(b.c, id, -6).value(), std::nullopt);
  EXPECT_EQ(add_to_balance(b.c, id, static_cast<__int128>(UINT64_MAX) - 4).value(), std::nullopt);
  EXPECT_EQ(add_to_balance(b.c, id, static_cast<__int128>(UINT64_MAX) - 5).value(),
            std::optional<uint64_t>(UINT64_MAX));
  EXPECT_EQ(add_to_balance(b.c, id, -static_cast<__int128>(UINT64_MAX)).value(), std::optional<uint64_t>(0));
}

// Random blocks of transfers between a few funded accounts, some sponsored, some failing: the coins
// in accounts always equal the supply, and supply + burned never changes.
TEST(V1Apply, MoneyIsConserved) {
  Block b;
  std::vector<SigningKey> keys;
  for (uint8_t i = 0; i < 6; ++i) keys.push_back(key_of(static_cast<uint8_t>(40 + i)));
  ASSERT_TRUE(b.c.execute_batch("DELETE FROM accounts"));
  uint128 supply = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(store_account(b.c, keys[i].public_key(), 200'000 * (i + 1), 0));
    supply += 200'000 * (i + 1);
  }
  b.totals = SupplyTotals{supply, 0};
  std::map<Key32, uint64_t> next_sequence;
  std::mt19937_64 rng(7);
  int successes = 0, action_failures = 0;
  auto total_in_accounts = [&] {
    auto st = b.c.prepare("SELECT balance FROM accounts");
    uint128 sum = 0;
    while (st->step().value()) sum += parse_base_units(st->column_text(0).value()).value();
    return sum;
  };
  for (int block = 0; block < 8; ++block) {
    b.budget = BLOCK_COMPUTE_BUDGET;
    for (int i = 0; i < 12; ++i) {
      const SigningKey& from = keys[rng() % keys.size()];
      V1Transaction tx;
      tx.network = kNetwork;
      tx.account = from.public_key();
      tx.sequence = next_sequence[tx.account] + (rng() % 8 == 0 ? 1 : 0);  // now and then a gap
      tx.max_fee = 1'000 + rng() % 5'000;
      tx.compute_price = rng() % 3;
      tx.compute_limit = static_cast<uint32_t>(rng() % 3'000);
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) {
        const Key32 to =
            rng() % 4 == 0 ? filled<32>(static_cast<uint8_t>(rng())) : keys[rng() % keys.size()].public_key();
        tx.actions.push_back(V1Action{V1Action::Transfer{to, rng() % 150'000}});
      }
      const SigningKey* sponsor = nullptr;
      if (rng() % 3 == 0) {
        sponsor = &keys[rng() % keys.size()];
        if (sponsor->public_key() != tx.account) tx.sponsor = sponsor->public_key();
      }
      tx.signatures = {own_auth(from, tx)};
      if (tx.sponsor) tx.signatures.push_back(own_auth(*sponsor, tx));
      const V1TxResult r = b.apply(tx);
      successes += r.code == 0;
      action_failures += r.log.rfind("action ", 0) == 0;
      if (r.log != "wrong sequence" && r.log != "fee payer cannot pay the fee" &&
          r.log != "max fee below the base fee") {
        ++next_sequence[tx.account];
      }
      ASSERT_EQ(total_in_accounts(), b.totals.supply) << "block " << block << " tx " << i << ": " << r.log;
      ASSERT_EQ(b.totals.supply + b.totals.burned, supply);
    }
  }
  EXPECT_GT(b.totals.burned, 0u);
  EXPECT_GT(successes, 30);
  EXPECT_GT(action_failures, 3);
}

// A block keeps its transfers' rows in memory and writes them once; this must leave exactly what
// writing them per transaction leaves. The same random run goes through one set of kept rows (as a
// block does) on one ledger and through a fresh set per transaction on another: sponsored and
// failing transfers, fresh and topped-up recipients, the payout account as sender and recipient, a
// spending key, and now and then an action whose handler writes an account with SQL of its own.
// Results, totals, effects hash, every account, lane and spending row and the set of accounts
// marked changed must agree.
TEST(V1Apply, KeptRowsLeaveWhatPerTransactionWritesLeave) {
  Block kept, each;
  std::vector<SigningKey> keys;
  for (uint8_t i = 0; i < 5; ++i) keys.push_back(key_of(static_cast<uint8_t>(60 + i)));
  const SigningKey payer_key = key_of(70);
  const SigningKey spender = key_of(71);
  for (Block* b : {&kept, &each}) {
    b->payout = payer_key.public_key();
    ASSERT_TRUE(b->c.execute_batch("DELETE FROM voter_payouts"));
    for (size_t i = 0; i < keys.size(); ++i)
      ASSERT_TRUE(store_account(b->c, keys[i].public_key(), 300'000 * (i + 1), 0));
    ASSERT_TRUE(store_account(b->c, payer_key.public_key(), 400'000, 0));
    ASSERT_TRUE(store_account(b->c, filled<32>(0x99), UINT64_MAX - 50, 0));  // a recipient near the top
    register_key(b->c, keys[0].public_key(), spender.public_key(),
                 KeyRole{SpendingLimits{50'000, 120'000, {}, std::nullopt}});
    b->totals = SupplyTotals{uint128{1} << 70, 0};
    // The handler writes with SQL: it must find every kept row already written, and what it writes
    // must be what later transfers read (its third call removes the own key of one sender).
    b->routes.handle = [calls = 0, removed = keys[4].public_key()](ExecContext& ctx, const V1Action&,
                                                                   uint32_t) mutable -> ExecOutcome {
      const AccountState before = PB_TRY(load_account(ctx.connection, ctx.tx.account)).value_or(AccountState{});
      PB_TRY_VOID(store_account(ctx.connection, ctx.tx.account, before.balance + 7, before.nonce + 1));
      if (++calls == 3) {
        auto st = PB_TRY(ctx.connection.prepare("INSERT INTO primary_removed(account) VALUES(?1)"));
        PB_TRY_VOID(st.bind_blob(1, removed));
        PB_TRY_VOID(st.run());
      }
      return {};
    };
  }
  BlockFeeParams fees(kept.c);
  CachedRows rows(kept.c);

  std::vector<SigningKey> senders = keys;
  senders.push_back(payer_key);
  std::map<Key32, uint64_t> next_sequence;
  std::mt19937_64 rng(11);
  int kinds[5] = {};
  for (int i = 0; i < 160; ++i) {
    const SigningKey& from = senders[rng() % senders.size()];
    V1Transaction tx;
    tx.network = kNetwork;
    tx.account = from.public_key();
    tx.sequence = next_sequence[tx.account] + (rng() % 10 == 0 ? 1 : 0);
    tx.max_fee = 1'000 + rng() % 4'000;
    tx.compute_price = rng() % 3;
    tx.compute_limit = static_cast<uint32_t>(rng() % 3'000);
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) {
      const uint64_t pick = rng() % 8;
      const Key32 to = pick == 0   ? filled<32>(static_cast<uint8_t>(rng() % 4))
                       : pick == 1 ? filled<32>(0x99)
                       : pick == 2 ? payer_key.public_key()
                                   : senders[rng() % senders.size()].public_key();
      tx.actions.push_back(V1Action{V1Action::Transfer{to, rng() % 200'000}});
    }
    const uint64_t shape = rng() % 10;
    const SigningKey* sponsor = nullptr;
    if (shape == 0) {
      tx.actions.push_back(V1Action{V1Action::Handle{std::nullopt}});
      tx.compute_limit = 0;
      ++kinds[0];
    } else if (shape == 1 && tx.account == keys[0].public_key()) {
      tx.actions.erase(tx.actions.begin() + 1, tx.actions.end());
      ++kinds[1];
    } else if (shape <= 4) {
      sponsor = &senders[rng() % senders.size()];
      if (sponsor->public_key() != tx.account) tx.sponsor = sponsor->public_key();
      ++kinds[2];
    }
    if (shape == 1 && tx.account == keys[0].public_key()) {
      tx.signatures = {registered_auth(tx.account, spender, tx)};
    } else {
      tx.signatures = {own_auth(from, tx)};
      if (tx.sponsor) tx.signatures.push_back(own_auth(*sponsor, tx));
    }
    const Bytes raw = v1_samples::encode_signed(tx);
    auto in_block = apply_v1_transaction(kept.c, fees, rows, kept.payout, kNetwork, raw, kTime, kept.totals,
                                         kept.budget, kept.hasher, kept.routes);
    ASSERT_TRUE(in_block) << in_block.error().text();
    const V1TxResult alone = each.apply_raw(raw);
    ASSERT_EQ(*in_block, alone) << "transaction " << i;
    kinds[3] += alone.code != 0;
    kinds[4] += alone.log == "this key was removed from the account";
    if (alone.log != "wrong sequence" && alone.log != "fee payer cannot pay the fee" &&
        alone.log != "max fee below the base fee") {
      ++next_sequence[tx.account];
    }
  }
  ASSERT_TRUE(rows.flush());
  EXPECT_GT(kinds[0], 5);
  EXPECT_GT(kinds[1], 2);
  EXPECT_GT(kinds[2], 20);
  EXPECT_GT(kinds[3], 20);
  EXPECT_GT(kinds[4], 3);

  EXPECT_EQ(kept.totals.supply, each.totals.supply);
  EXPECT_EQ(kept.totals.burned, each.totals.burned);
  EXPECT_EQ(kept.hasher.finalize(), each.hasher.finalize());
  const auto dump = [](db::Connection& c, const char* sql) {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    PB_CHECK(st.has_value(), "dump");
    while (st->step().value()) out.emplace_back(st->column_text(0).value());
    return out;
  };
  for (const char* sql :
       {"SELECT quote(public)||quote(balance)||quote(nonce)||quote(owner)||quote(data) FROM accounts ORDER BY public",
        "SELECT quote(account)||quote(lane)||quote(next) FROM lanes ORDER BY account,lane",
        "SELECT quote(account)||quote(key)||quote(day)||quote(spent) FROM spending ORDER BY account,key",
        "SELECT quote(public) FROM temp.dirty_accounts ORDER BY public"}) {
    EXPECT_EQ(dump(kept.c, sql), dump(each.c, sql)) << sql;
  }
}

}  // namespace
}  // namespace pb
