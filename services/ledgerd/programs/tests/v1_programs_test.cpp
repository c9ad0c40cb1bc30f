// Deployed programs reached through v1 transactions: the action executor's Deploy and Call with the
// real runner in the routing table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/engine/fees.hpp"
#include "ledgerd/routes/routes.hpp"
#include "ledgerd/v1/apply.hpp"
#include "ledgerd/v1/check.hpp"
#include "programs_fixture.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

using namespace pb::testing;
namespace sp = pb::testing::programs;

struct V1Programs : ::testing::Test {
  db::Connection c = v1_ledger();
  SigningKey a = key_of(1);
  Key32 payout = filled<32>(0xee);
  SupplyTotals totals{10'000'000, 0};
  uint64_t budget = BLOCK_COMPUTE_BUDGET;
  EffectsHasher hasher;
  ActionRoutes routes = ledger_action_routes(program_runner());

  V1Programs() {
    const VoterPayout payouts[] = {{0, payout}};
    PB_CHECK(store_fee_params(c, 500, 10, payouts).has_value(), "fees");
    PB_CHECK(store_account(c, a.public_key(), 5'000'000, 0).has_value(), "fund");
  }
  V1Transaction tx_of(std::vector<V1Action> actions, uint64_t sequence) {
    V1Transaction tx = transfer_tx(a.public_key(), a.public_key(), 0);
    tx.sequence = sequence;
    tx.compute_limit = 200'000;
    tx.compute_price = 0;
    tx.actions = std::move(actions);
    tx.signatures = {own_auth(a, tx)};
    return tx;
  }
  V1TxResult apply(const V1Transaction& tx) {
    auto r = apply_v1_transaction(c, kNetwork, v1_samples::encode_signed(tx), 10'000'000, payout, totals, budget,
                                  hasher, routes);
    PB_CHECK(r.has_value(), r ? "" : r.error().text().c_str());
    return *r;
  }
};

TEST_F(V1Programs, DeployThenCallAndAFailedActionUndoesTheDeploy) {
  const Bytes code = sp::account_program();
  const V1Transaction first = tx_of({V1Action{V1Action::Deploy{code}}}, 0);
  const Key32 address = deploy_address(v1_tx_hash(first), 0);
  EXPECT_EQ(apply(first), (V1TxResult{0, ""}));
  EXPECT_EQ(account_row(c, address), (AccountRow{"0", "0", key_bytes(SBPF_LOADER_ID), code}));
  // The call creates its account.
  EXPECT_EQ(apply(tx_of({V1Action{V1Action::Call{address, {}, {}}}}, 1)), (V1TxResult{0, ""}));
  EXPECT_EQ(account_row(c, sp::created_key()), (AccountRow{"0", "0", key_bytes(address), to_bytes("abcd")}));

  // A deploy followed by a failing call: the whole transaction is undone, the deploy included.
  V1Transaction second = tx_of({V1Action{V1Action::Deploy{code}}, V1Action{V1Action::Call{address, {}, {}}}}, 2);
  const Key32 undone = deploy_address(v1_tx_hash(second), 0);
  EXPECT_EQ(apply(second), (V1TxResult{1, "action 1: program returned 7"}));
  EXPECT_EQ(account_row(c, undone), std::nullopt);

  // A program's refusal reaches the log behind the action's index.
  V1Transaction third = tx_of({V1Action{V1Action::Call{address, {CallAccount{a.public_key(), true}}, {}}}}, 3);
  EXPECT_EQ(apply(third), (V1TxResult{1, "action 0: program failed: AccessDenied"}));
  EXPECT_EQ(apply(tx_of({V1Action{V1Action::Call{filled<32>(0x99), {}, {}}}}, 4)),
            (V1TxResult{1, "action 0: unknown program"}));
}

std::string text(const ProgramOutcome& o) {
  std::string s = fmt::format("{}|{}|{}|", o.message, o.status, o.used);
  for (const Key32& k : o.written) s += to_hex(k).substr(0, 4) + ",";
  return s;
}

TEST(ProgramRunner, ReportsWrittenIdsAndDropsTheDeployLog) {
  db::Connection c = v1_ledger();
  const RunProgram runner = program_runner();
  const Key32 program = filled<32>(0x70);
  const Bytes code = sp::account_program();
  auto deployed = runner(c, Key32{}, ProgramRequest{ProgramRequest::Deploy{code, program}}, 1'000'000);
  ASSERT_TRUE(deployed);
  EXPECT_EQ(text(*deployed), fmt::format("|0|{}|7070,", 10 * code.size()));
  auto called = runner(c, Key32{}, call_kind(program), 1'000'000);
  ASSERT_TRUE(called);
  EXPECT_EQ(text(*called), "|0|25056|1111,");
  auto failed = runner(c, Key32{}, call_kind(program), 1'000'000);
  ASSERT_TRUE(failed);
  EXPECT_EQ(text(*failed), "program returned 7|1|25016|");
}

}  // namespace
}  // namespace pb
