#include "ledgerd/programs/run_program.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "programs_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;
namespace sp = pb::testing::programs;

struct Runs : ::testing::Test {
  db::Connection c = v1_ledger();
  Key32 signer = filled<32>(0x5a);
  Key32 program = filled<32>(0x70);

  Runs() { PB_CHECK(store_account(c, signer, 1, 0).has_value(), "signer"); }

  ProgramRunOutcome run(const ProgramRunKind& kind, uint64_t budget) {
    auto r = run_program(c, signer, kind, budget);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : ProgramRunOutcome{"internal error", 99, 0, {}};
  }
  ProgramRunOutcome call(std::vector<std::pair<Key32, uint8_t>> accounts, uint64_t budget = 200'000) {
    return run(call_kind(program, std::move(accounts)), budget);
  }
  ProgramRunOutcome deploy(const Bytes& code, const Key32& address, uint64_t budget) {
    return run(ProgramRunKind{ProgramRunKind::Deploy{code, address}}, budget);
  }
};

TEST(LoaderId, IsTheNamePaddedWithZeros) {
  // "ZOLT sBPF loader v1" in ASCII, then 13 zero bytes.
  EXPECT_EQ(to_hex(SBPF_LOADER_ID),
            "5a4f4c54207342504620"
            "6c6f61646572207631"
            "00000000000000000000000000");
}

TEST_F(Runs, DeployPaysTenUnitsPerByteAndStoresTheImage) {
  const Bytes code = sp::return_program(0);
  const uint64_t price = 10 * code.size();
  EXPECT_EQ(deploy(code, program, price - 1),
            (ProgramRunOutcome{"compute limit too low for this program", 1, price - 1, {}}));
  EXPECT_EQ(account_row(c, program), std::nullopt);

  const ProgramRunOutcome ok = deploy(code, program, price);
  EXPECT_EQ(ok,
            (ProgramRunOutcome{to_hex(program), 0, price, {{program, vm::VmAccount{code, SBPF_LOADER_ID, 0, false}}}}));
  EXPECT_EQ(account_row(c, program), (AccountRow{"0", "0", key_bytes(SBPF_LOADER_ID), code}));

  // A second deploy to the address, and one to an address that only has a plain account row.
  EXPECT_EQ(deploy(code, program, 1'000'000), (ProgramRunOutcome{"program account exists", 1, price, {}}));
  const Key32 plain = filled<32>(0x71);
  ASSERT_TRUE(store_account(c, plain, 0, 0));
  EXPECT_EQ(deploy(code, plain, 1'000'000), (ProgramRunOutcome{"program account exists", 1, price, {}}));
  EXPECT_EQ(account_row(c, plain), (AccountRow{"0", "0", {}, {}}));

  // An image that does not load is charged but stored nowhere.
  const Key32 other = filled<32>(0x72);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(deploy(Bytes(100, 0x7f), other, 1'000'000), (ProgramRunOutcome{"program does not load", 1, 1'000, {}}));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(account_row(c, other), std::nullopt);
}

TEST_F(Runs, CallsOfWhatIsNotALoadableProgram) {
  EXPECT_EQ(call({}), (ProgramRunOutcome{"unknown program", 1, 0, {}}));
  // A row with an image but another owner is no program either.
  put_account_row(c, program, {"5", "0", key_bytes(filled<32>(1)), sp::return_program(0)});
  EXPECT_EQ(call({}), (ProgramRunOutcome{"unknown program", 1, 0, {}}));
  put_account_row(c, program, {"0", "0", key_bytes(SBPF_LOADER_ID), Bytes(64, 0)});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(call({}), (ProgramRunOutcome{"program does not load: InvalidElf", 1, 0, {}}));
  ::testing::internal::GetCapturedStdout();
}

TEST_F(Runs, TheInvokeCostComesBeforeTheFirstInstruction) {
  deploy_or_die(c, program, sp::return_program(0));
  EXPECT_EQ(call({}, 19'999), (ProgramRunOutcome{"program failed: InstrLimitExceeded", 1, 19'999, {}}));
  EXPECT_EQ(call({}, 20'000), (ProgramRunOutcome{"program failed: InstrLimitExceeded", 1, 20'000, {}}));
  EXPECT_EQ(call({}, 20'002), (ProgramRunOutcome{"program failed: InstrLimitExceeded", 1, 20'002, {}}));
  // Three instructions, each one unit.
  EXPECT_EQ(call({}, 20'003), (ProgramRunOutcome{"", 0, 20'003, {}}));
  EXPECT_EQ(call({}, 1'400'000), (ProgramRunOutcome{"", 0, 20'003, {}}));
}

TEST_F(Runs, InputAccountsAreCheckedBeforeTheRun) {
  deploy_or_die(c, program, sp::return_program(0));
  const Key32 foreign = filled<32>(0x21), missing = filled<32>(0x22);
  put_account_row(c, foreign, {"9", "4", key_bytes(filled<32>(0x33)), to_bytes("xyz")});
  // Read-only use of an account the program does not own is fine and writes nothing.
  EXPECT_EQ(call({{foreign, 0}, {signer, 0}, {foreign, 0}}, 100'000), (ProgramRunOutcome{"", 0, 20'003, {}}));
  EXPECT_EQ(call({{foreign, 1}}), (ProgramRunOutcome{"program failed: AccessDenied", 1, 20'000, {}}));
  EXPECT_EQ(call({{foreign, 0}, {missing, 0}}), (ProgramRunOutcome{"program failed: AccountNotFound", 1, 20'000, {}}));
  EXPECT_EQ(account_row(c, foreign), (AccountRow{"9", "4", key_bytes(filled<32>(0x33)), to_bytes("xyz")}));
}

TEST_F(Runs, OnlyASuccessfulRunWritesItsAccounts) {
  const Key32 owned = filled<32>(0x23);
  const AccountRow before{"12", "3", key_bytes(program), to_bytes("xyz")};
  put_account_row(c, owned, before);

  deploy_or_die(c, program, sp::write_program(1));
  EXPECT_EQ(call({{owned, 1}}), (ProgramRunOutcome{"program returned 1", 1, 20'004, {}}));
  EXPECT_EQ(account_row(c, owned), before);

  const Key32 second = filled<32>(0x71);
  deploy_or_die(c, second, sp::write_program(0));
  // The account belongs to the first program, so the second may not write it.
  EXPECT_EQ(run(call_kind(second, {{owned, 1}}), 100'000),
            (ProgramRunOutcome{"program failed: AccessDenied", 1, 20'000, {}}));

  // Balance and nonce stay; only the data changes.
  put_account_row(c, program, {"0", "0", key_bytes(SBPF_LOADER_ID), sp::write_program(0)});
  EXPECT_EQ(call({{owned, 1}}),
            (ProgramRunOutcome{"", 0, 20'004, {{owned, vm::VmAccount{to_bytes("wyz"), program, 12, true}}}}));
  EXPECT_EQ(account_row(c, owned), (AccountRow{"12", "3", key_bytes(program), to_bytes("wyz")}));
}

TEST_F(Runs, ACreatedAccountBelongsToItsProgram) {
  deploy_or_die(c, program, sp::account_program());
  const Key32 created = sp::created_key();
  // Sixteen instructions and the create call: its base and 10 units for each of the 4 data bytes.
  const uint64_t used = 20'000 + 16 + 5'000 + 40;
  EXPECT_EQ(call({}), (ProgramRunOutcome{"", 0, used, {{created, vm::VmAccount{to_bytes("abcd"), Key32{}, 0, true}}}}));
  EXPECT_EQ(account_row(c, created), (AccountRow{"0", "0", key_bytes(program), to_bytes("abcd")}));

  // Writable for its program in the next call; the second create finds it and returns 7.
  EXPECT_EQ(call({{created, 1}}),
            (ProgramRunOutcome{"", 0, 20'000 + 6, {{created, vm::VmAccount{to_bytes("wbcd"), program, 0, true}}}}));
  EXPECT_EQ(account_row(c, created), (AccountRow{"0", "0", key_bytes(program), to_bytes("wbcd")}));
  EXPECT_EQ(call({}), (ProgramRunOutcome{"program returned 7", 1, 20'000 + 16 + 5'000, {}}));
}

TEST_F(Runs, AnUnreadableAccountFailsTheRunInsteadOfLookingAbsent) {
  deploy_or_die(c, program, sp::return_program(0));
  const Key32 bad_owner = filled<32>(0x24), bad_balance = filled<32>(0x25);
  put_account_row(c, bad_owner, {"1", "0", Bytes(5, 1), {}});
  put_account_row(c, bad_balance, {"x1", "0", {}, {}});
  for (const auto& [id, text] :
       {std::pair{bad_owner, std::string("invalid stored owner")},
        std::pair{bad_balance, std::string("invalid stored balance: invalid digit found in string")}}) {
    for (uint8_t writable : {0, 1}) {
      auto r = run_program(c, signer, call_kind(program, {{id, writable}}), 100'000);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "reading an account for a program run: " + text);
    }
  }
  // The program account itself is read before any store exists.
  put_account_row(c, program, {"0", "0", Bytes(31, 0), sp::return_program(0)});
  auto r = run_program(c, signer, call_kind(program), 100'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid stored owner");
}

TEST_F(Runs, TheOverlayFlushKeepsRowsAndOwnsNewOnes) {
  const Key32 kept = filled<32>(0x26), fresh = filled<32>(0x27);
  put_account_row(c, kept, {"77", "8", key_bytes(filled<32>(0x44)), to_bytes("old")});
  BankAccountStore store(c, program);
  store.commit({{kept, vm::VmAccount{to_bytes("new"), Key32{}, 1, true}}});
  store.commit({{fresh, vm::VmAccount{to_bytes("f"), filled<32>(9), 5, false}}});
  EXPECT_EQ(store.overlay().size(), 2u);
  // The overlay answers before the ledger.
  EXPECT_EQ(store.load(kept)->data, to_bytes("new"));
  ASSERT_TRUE(flush_account_overlay(store));
  EXPECT_TRUE(store.overlay().empty());
  EXPECT_EQ(account_row(c, kept), (AccountRow{"77", "8", key_bytes(filled<32>(0x44)), to_bytes("new")}));
  EXPECT_EQ(account_row(c, fresh), (AccountRow{"0", "0", key_bytes(program), to_bytes("f")}));
  // Read back for the program: writable only where it is the owner.
  EXPECT_EQ(store.load(fresh), (vm::VmAccount{to_bytes("f"), program, 0, true}));
  EXPECT_EQ(store.load(kept), (vm::VmAccount{to_bytes("new"), filled<32>(0x44), 77, false}));
  EXPECT_EQ(store.load(filled<32>(0x28)), std::nullopt);
  EXPECT_FALSE(store.failed());
  // No owner at all is never writable, not even for a store of the zero id.
  put_account_row(c, fresh, {"0", "0", {}, {}});
  EXPECT_EQ(*load_program_account(c, Key32{}, fresh), (vm::VmAccount{{}, Key32{}, 0, false}));
}

}  // namespace
}  // namespace pb
