#include "ledgerd/programs/program_call.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "formats/program_call.hpp"
#include "ledgerd/v1/check.hpp"
#include "programs_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;
namespace sp = pb::testing::programs;

Bytes hex(std::string_view h) { return *from_hex(h); }
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Hash32 b3(ByteView b) { return Blake3().update(b).finalize(); }

struct ProgramCalls : ::testing::Test {
  db::Connection c = v1_ledger();
  SigningKey key = key_of(7);
  Key32 signer = key.public_key();
  SupplyTotals totals{1'000'000, 40};
  uint64_t remaining = BLOCK_COMPUTE_BUDGET;
  EffectsHasher hasher;
  Hash32 untouched = EffectsHasher().finalize();

  ProgramCalls() { PB_CHECK(store_account(c, signer, 10'000, 5).has_value(), "fund"); }

  ProgramCallTx tx(ProgramCallBody body, uint64_t sequence = 5, uint64_t fee = 500, uint32_t limit = 200'000) {
    return ProgramCallTx{std::move(body), signer, sequence, fee, limit};
  }
  Bytes sign(const ProgramCallTx& t, const Hash32& network = kNetwork) {
    return encode_program_call(t, network, key).value();
  }
  TxResult apply(const Bytes& raw) {
    auto r = apply_program_call(c, kNetwork, raw, totals, remaining, hasher);
    PB_CHECK(r.has_value(), r ? "" : r.error().text().c_str());
    return *r;
  }
  AccountState payer() { return load_account(c, signer).value().value(); }
  void expect_nothing_changed(const AccountState& payer_before) {
    EXPECT_EQ(payer(), payer_before);
    EXPECT_EQ(totals.supply, 1'000'000u);
    EXPECT_EQ(totals.burned, 40u);
    EXPECT_EQ(remaining, BLOCK_COMPUTE_BUDGET);
    EXPECT_EQ(hasher.finalize(), untouched);
  }
};

ProgramCallBody call_of(const Key32& program, std::vector<CallAccount> accounts = {}) {
  return ProgramCall{program, std::move(accounts), {}};
}

TEST_F(ProgramCalls, RefusalsChangeNothing) {
  const ProgramCallBody body = call_of(filled<32>(0x70));
  const AccountState before = payer();
  struct Case {
    Bytes raw;
    std::string log;
  };
  ProgramCallTx stranger = tx(body);
  const SigningKey other = key_of(8);
  stranger.signer = other.public_key();
  const Case cases[] = {
      {sign(tx(body), filled<32>(0x02)), "invalid program transaction"},
      {Bytes{'Z', 'P', 'C', '1'}, "invalid program transaction"},
      {encode_program_call(stranger, kNetwork, other).value(), "unknown payer"},
      {sign(tx(body, 4)), "wrong sequence"},
      {sign(tx(body, 6)), "wrong sequence"},
      {sign(tx(body, 5, 499)), "wrong fee"},
      {sign(tx(body, 5, 501)), "wrong fee"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(apply(k.raw), (TxResult{k.log, 1})) << k.log;
    expect_nothing_changed(before);
  }
  ASSERT_TRUE(store_account(c, signer, 499, 5));
  EXPECT_EQ(apply(sign(tx(body))), (TxResult{"insufficient funds for the fee", 1}));
  expect_nothing_changed({499, 5});
}

TEST_F(ProgramCalls, AnUnknownProgramStillPaysAndAdvancesTheNonce) {
  // A balance of exactly the fee is enough, and ends at 0.
  ASSERT_TRUE(store_account(c, signer, 500, 5));
  const Bytes raw = sign(tx(call_of(filled<32>(0x70))));
  EXPECT_EQ(apply(raw), (TxResult{"unknown program", 1}));
  EXPECT_EQ(payer(), (AccountState{0, 6}));
  EXPECT_EQ(totals.supply, 1'000'000u - 500);
  EXPECT_EQ(totals.burned, 540u);
  EXPECT_EQ(remaining, BLOCK_COMPUTE_BUDGET);
  // "C", hash of the transaction, code 1, 0 units, signer, balance 0, nonce 6, no accounts.
  EffectsHasher expected;
  expected.feed(cat({hex("43"), b3(raw), hex("00000001"), hex("0000000000000000"), signer, hex("0000000000000000"),
                     hex("0000000000000006")}));
  EXPECT_EQ(hasher.finalize(), expected.finalize());
  // With the fee gone, the next one is refused.
  EXPECT_EQ(apply(sign(tx(call_of(filled<32>(0x70)), 6))), (TxResult{"insufficient funds for the fee", 1}));
}

TEST_F(ProgramCalls, TheBlockBudgetBoundsTheComputeLimit) {
  remaining = 1'000'000;
  const ProgramCallBody body = call_of(filled<32>(0x70));
  EXPECT_EQ(apply(sign(tx(body, 5, 500, 1'000'001))), (TxResult{"block compute limit reached", 1}));
  EXPECT_EQ(payer(), (AccountState{10'000, 5}));
  EXPECT_EQ(remaining, 1'000'000u);

  const Key32 program = deployed_program_id(tx(ProgramDeploy{sp::loop_program(10)}, 5));
  const Bytes code = sp::loop_program(10);
  EXPECT_EQ(apply(sign(tx(ProgramDeploy{code}, 5, 500, 1'000'000))), (TxResult{to_hex(program), 0}));
  EXPECT_EQ(remaining, 1'000'000u - 10 * code.size());
  remaining = 1'000'000;
  EXPECT_EQ(apply(sign(tx(call_of(program), 6, 500, 1'000'000))), (TxResult{"", 0}));
  EXPECT_EQ(remaining, 1'000'000u - 20'000 - 24);
}

TEST_F(ProgramCalls, DeployThenCallWithExactRecords) {
  const Bytes code = sp::account_program();
  const ProgramCallTx deploy = tx(ProgramDeploy{code}, 5);
  const Key32 program = deployed_program_id(deploy);
  const Bytes deploy_raw = sign(deploy);
  EXPECT_EQ(apply(deploy_raw), (TxResult{to_hex(program), 0}));
  EXPECT_EQ(account_row(c, program), (AccountRow{"0", "0", key_bytes(SBPF_LOADER_ID), code}));

  const Bytes call_raw = sign(tx(call_of(program), 6));
  EXPECT_EQ(apply(call_raw), (TxResult{"", 0}));
  const uint64_t call_units = 20'000 + 16 + 5'000 + 40;
  EXPECT_EQ(remaining, BLOCK_COMPUTE_BUDGET - 10 * code.size() - call_units);
  EXPECT_EQ(payer(), (AccountState{9'000, 7}));

  // The same deploy again (same sequence would be refused, so a new one) collides with nothing:
  // the address follows the sequence.
  const ProgramCallTx again = tx(ProgramDeploy{code}, 7);
  EXPECT_NE(deployed_program_id(again), program);

  EffectsHasher expected;
  expected.feed(cat({hex("43"), b3(deploy_raw), hex("00000000"), be64_bytes(10 * code.size()), signer,
                     hex("000000000000251c"), hex("0000000000000006"), program, b3(code)}));
  // The created account and the BLAKE3 of "abcd" (b3sum).
  expected.feed(cat({hex("43"), b3(call_raw), hex("00000000"), be64_bytes(call_units), signer, hex("0000000000002328"),
                     hex("0000000000000007"), sp::created_key(),
                     hex("8c9c9881805d1a847102d7a42e58b990d088dd88a84f7314d71c838107571f2b")}));
  EXPECT_EQ(hasher.finalize(), expected.finalize());

  // A failed run pays and records code 1 with no accounts; the account keeps its data.
  const Bytes failed_raw = sign(tx(call_of(program), 7));
  EXPECT_EQ(apply(failed_raw), (TxResult{"program returned 7", 1}));
  EXPECT_EQ(account_row(c, sp::created_key())->data, to_bytes("abcd"));
  expected.feed(cat({hex("43"), b3(failed_raw), hex("00000001"), be64_bytes(20'000 + 16 + 5'000), signer,
                     hex("0000000000002134"), hex("0000000000000008")}));
  EXPECT_EQ(hasher.finalize(), expected.finalize());
}

TEST_F(ProgramCalls, AFailedDeployPaysForItsBytes) {
  const Bytes junk(300, 0x42);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(apply(sign(tx(ProgramDeploy{junk}))), (TxResult{"program does not load", 1}));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(remaining, BLOCK_COMPUTE_BUDGET - 3'000);
  EXPECT_EQ(payer(), (AccountState{9'500, 6}));
  // Too small a limit: the whole limit is taken.
  EXPECT_EQ(apply(sign(tx(ProgramDeploy{junk}, 6, 500, 2'999))),
            (TxResult{"compute limit too low for this program", 1}));
  EXPECT_EQ(remaining, BLOCK_COMPUTE_BUDGET - 3'000 - 2'999);
}

TEST_F(ProgramCalls, InternalErrorsRefuseTheBlock) {
  ASSERT_TRUE(store_account(c, signer, 10'000, UINT64_MAX));
  auto r = apply_program_call(c, kNetwork, sign(tx(call_of(filled<32>(0x70)), UINT64_MAX)), totals, remaining, hasher);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sequence exhausted");

  ASSERT_TRUE(store_account(c, signer, 10'000, 5));
  totals.supply = 499;
  r = apply_program_call(c, kNetwork, sign(tx(call_of(filled<32>(0x70)))), totals, remaining, hasher);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "supply underflow");
}

}  // namespace
}  // namespace pb
