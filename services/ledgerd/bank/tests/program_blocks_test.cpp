// Deployed programs inside applied blocks: "ZPC1" deploys and calls and a v1 call of the same
// program, on two ledgers that must agree on every application hash.
#include <gtest/gtest.h>

#include "chain_helpers.hpp"
#include "formats/program_call.hpp"
#include "ledgerd/programs/program_call.hpp"
#include "ledgerd/programs/run_program.hpp"
#include "ledgerd/programs/testing/sample_programs.hpp"
#include "v1_samples.hpp"

namespace pb::testing {
namespace {

Bytes zpc1(const ProgramCallBody& body, uint64_t sequence, uint32_t limit = 1'400'000) {
  const SigningKey k = signer_of(1);
  auto raw =
      encode_program_call(ProgramCallTx{body, k.public_key(), sequence, PROGRAM_CALL_FEE, limit}, kBankNetwork, k);
  PB_CHECK(raw.has_value(), "encode program call");
  return *raw;
}

// A v1 transaction of A calling `program` with `accounts`, lane 0 at `sequence`.
Bytes v1_call(const Key32& program, std::vector<CallAccount> accounts, uint64_t sequence) {
  const SigningKey k = signer_of(1);
  V1Transaction tx;
  tx.network = kBankNetwork;
  tx.account = k.public_key();
  tx.sequence = sequence;
  tx.max_fee = 10'000;
  tx.compute_price = 0;
  tx.compute_limit = 100'000;
  tx.actions.push_back(V1Action{V1Action::Call{program, std::move(accounts), {}}});
  tx.signatures = {Authorization{Authorization::OwnEd25519{k.public_key(), k.sign(ByteView(v1_tx_hash(tx)))}}};
  return v1_samples::encode_signed(tx);
}

Bytes data_of(Bank& bank, const Key32& id) {
  auto account = load_program_account(bank.write_conn, Key32{}, id);
  PB_CHECK(account && *account, "program account");
  return (*account)->data;
}

TEST(ProgramBlocks, DeployThenCallInsideApplyBlock) {
  Chain first(open_bank(":memory:")), second(open_bank(":memory:"));
  const Key32 a = signer_of(1).public_key();
  const uint64_t nonce = (*load_account(first.bank->write_conn, a))->nonce;
  const SupplyTotals before = *load_supply(first.bank->write_conn);

  const Bytes code = programs::account_program();
  const Key32 program = deployed_program_id(ProgramCallTx{ProgramDeploy{code}, a, nonce, PROGRAM_CALL_FEE, 0});
  const Key32 created = programs::created_key();
  const std::vector<std::vector<Bytes>> blocks = {
      {zpc1(ProgramDeploy{code}, nonce)},
      // The call creates the account, which the v1 call then writes; a call of nothing still pays.
      {zpc1(ProgramCall{program, {}, {}}, nonce + 1), v1_call(program, {CallAccount{created, true}}, 0),
       zpc1(ProgramCall{seed_key(0x42), {}, {}}, nonce + 2)},
  };
  const std::vector<std::vector<TxResult>> results = {
      {{to_hex(program), 0}},
      {{"", 0}, {"", 0}, {"unknown program", 1}},
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    first.apply(blocks[i]);
    second.apply(blocks[i]);
    EXPECT_EQ(first.last_outcome().results, results[i]) << "block " << i + 1;
    EXPECT_EQ(head_root(*first.bank), head_root(*second.bank)) << "block " << i + 1;
  }
  EXPECT_EQ(data_of(*first.bank, program), code);
  EXPECT_EQ(data_of(*first.bank, created), to_bytes("wbcd"));
  EXPECT_EQ((*load_account(first.bank->write_conn, a))->nonce, nonce + 3);
  // Three program-call fees burned whole, besides what the v1 transaction's fee burns.
  EXPECT_GE((*load_supply(first.bank->write_conn)).burned - before.burned, 3 * PROGRAM_CALL_FEE);
}

}  // namespace
}  // namespace pb::testing
