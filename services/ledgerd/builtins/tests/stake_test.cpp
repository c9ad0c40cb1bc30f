#include "ledgerd/builtins/stake.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "builtin_fixture.hpp"
#include "common/encoding.hpp"
#include "ledgerd/state/stake_registry.hpp"

namespace pb {
namespace {

using namespace pb::testing;
using SI = StakeInstruction;

const char* const kAboveSeat = "a candidate bonds at most the seat bond (equal seat weights)";

// Operators A and B (each with twice the seat bond), approver V (not a candidate) and approver A.
struct StakeChain : BuiltinChain {
  SigningKey a = key_of(1), b = key_of(2), v = key_of(3);
  Key32 pa = a.public_key(), pb = b.public_key(), pv = v.public_key();

  StakeChain() {
    for (const Key32& id : {pa, pb, pv}) fund(id, 2 * SEAT_BOND);
    PB_CHECK(add_stake_approver(c, {pv, pa}).has_value(), "approvers");
  }
  static SI::Candidate entry(uint8_t key, std::string_view address = "10.0.0.1:7000") {
    return SI::Candidate{filled<32>(key), filled<32>(static_cast<uint8_t>(key + 1)), to_bytes(as_bytes(address))};
  }
  StakeCandidate candidate(const Key32& op) { return load_stake_candidate(c, op).value().value(); }
  // The stake program account holds exactly what is bonded and unbonding.
  void expect_pool_matches() {
    uint128 sum = 0;
    const std::vector<StakeCandidate> all = list_stake_candidates(c).value();
    for (const StakeCandidate& k : all) sum += uint128{k.bonded} + k.unbonding;
    EXPECT_EQ(uint128{balance(stake_program_id())}, sum);
  }
};

Bytes rec(char kind, std::initializer_list<ByteView> fields) {
  Writer w;
  w.u8('S').u8(static_cast<uint8_t>(kind));
  for (ByteView f : fields) w.bytes(f);
  return std::move(w).take();
}

TEST(StakeProgram, BondNearTwoToTheSixtyFourIsARejection) {
  StakeChain ch;
  // At 0 bonded the sum cannot overflow, so one unit is bonded first, in the same transaction.
  EXPECT_EQ(
      ch.run(ch.a, {stake_call(StakeChain::entry(0x10)), stake_call(SI::Bond{1}), stake_call(SI::Bond{UINT64_MAX})}),
      failed(std::string("action 2: ") + kAboveSeat));
  EXPECT_FALSE(load_stake_candidate(ch.c, ch.pa).value().has_value());
  EXPECT_EQ(ch.balance(ch.pa), 2 * SEAT_BOND - BuiltinChain::kFee);

  // And across transactions: the ledger goes on, and so does the candidate.
  ASSERT_EQ(ch.run(ch.a, {stake_call(StakeChain::entry(0x10)), stake_call(SI::Bond{1})}), ok());
  for (uint64_t amount : {UINT64_MAX, UINT64_MAX - 1, SEAT_BOND}) {
    EXPECT_EQ(ch.run(ch.a, stake_call(SI::Bond{amount})), failed(std::string("action 0: ") + kAboveSeat)) << amount;
  }
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Bond{SEAT_BOND - 1})), ok());
  EXPECT_EQ(ch.candidate(ch.pa).bonded, SEAT_BOND);
  ch.expect_pool_matches();
}

TEST(StakeProgram, BondRulesAndTheSeatBond) {
  StakeChain ch;
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Bond{5})), failed("action 0: not a registered candidate"));
  ASSERT_EQ(ch.run(ch.a, stake_call(StakeChain::entry(0x10))), ok());
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Bond{0})), failed("action 0: a bond is a positive amount"));
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Bond{SEAT_BOND - 1})), ok());
  EXPECT_EQ(ch.last_log, rec('b', {ByteView(ch.pa), be64_bytes(SEAT_BOND - 1)}));
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Bond{2})), failed(std::string("action 0: ") + kAboveSeat));
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Bond{1})), ok());  // exactly the seat bond
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Bond{1})), failed(std::string("action 0: ") + kAboveSeat));
  EXPECT_EQ(ch.candidate(ch.pa).bonded, SEAT_BOND);
  EXPECT_EQ(ch.balance(ch.pa), SEAT_BOND - 7 * BuiltinChain::kFee);
  ch.expect_pool_matches();

  // Funds short of the bond.
  const SigningKey poor = key_of(7);
  ch.fund(poor.public_key(), 10'000);
  ASSERT_EQ(ch.run(poor, stake_call(StakeChain::entry(0x20))), ok());
  EXPECT_EQ(ch.run(poor, stake_call(SI::Bond{9'001})), failed("action 0: insufficient funds"));
  EXPECT_EQ(ch.run(poor, stake_call(SI::Bond{8'500})), ok());
  EXPECT_EQ(ch.balance(poor.public_key()), 0u);
  ch.expect_pool_matches();
}

TEST(StakeProgram, UnbondTwiceThenClaimAfterTheSecondDelay) {
  StakeChain ch;
  ASSERT_EQ(ch.run(ch.a, {stake_call(StakeChain::entry(0x10)), stake_call(SI::Bond{1'000})}), ok());
  const char* unbond_msg = "action 0: unbond a positive amount of the bond";
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Unbond{0})), failed(unbond_msg));
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Unbond{1'001})), failed(unbond_msg));
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Claim{})), failed("action 0: nothing is unbonding"));
  EXPECT_EQ(ch.run(ch.b, stake_call(SI::Claim{})), failed("action 0: not a registered candidate"));

  const uint64_t t0 = ch.time;
  ASSERT_EQ(ch.run(ch.a, stake_call(SI::Unbond{300})), ok());
  EXPECT_EQ(ch.last_log, rec('d', {ByteView(ch.pa), be64_bytes(300), be64_bytes(t0 + UNBONDING_DELAY)}));
  ch.expect_pool_matches();
  ch.time = t0 + 86'400;
  ASSERT_EQ(ch.run(ch.a, stake_call(SI::Unbond{200})), ok());
  const uint64_t ready = t0 + 86'400 + UNBONDING_DELAY;
  EXPECT_EQ(ch.candidate(ch.pa).bonded, 500u);
  EXPECT_EQ(ch.candidate(ch.pa).unbonding, 500u);
  EXPECT_EQ(ch.candidate(ch.pa).ready_at, ready);
  ch.expect_pool_matches();

  ch.time = t0 + UNBONDING_DELAY;  // the first unbond's delay no longer counts
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Claim{})), failed("action 0: the unbonding delay has not passed"));
  ch.time = ready - 1;
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Claim{})), failed("action 0: the unbonding delay has not passed"));
  ch.time = ready;
  const uint64_t before = ch.balance(ch.pa);
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Claim{})), ok());
  EXPECT_EQ(ch.last_log, rec('w', {ByteView(ch.pa), be64_bytes(500)}));
  EXPECT_EQ(ch.balance(ch.pa), before + 500 - BuiltinChain::kFee);
  EXPECT_EQ(ch.candidate(ch.pa).unbonding, 0u);
  EXPECT_EQ(ch.candidate(ch.pa).ready_at, 0u);
  EXPECT_EQ(ch.balance(stake_program_id()), 500u);
  ch.expect_pool_matches();
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Claim{})), failed("action 0: nothing is unbonding"));

  // The whole bond may go; a pool that cannot pay (damaged books) is a rejection.
  ASSERT_EQ(ch.run(ch.a, stake_call(SI::Unbond{500})), ok());
  EXPECT_EQ(ch.candidate(ch.pa).bonded, 0u);
  ASSERT_TRUE(store_account(ch.c, stake_program_id(), 499, 0));
  ch.time += UNBONDING_DELAY;
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Claim{})), failed("action 0: the stake pool cannot pay this unbonding"));
}

TEST(StakeProgram, CandidatesAndNodeIds) {
  StakeChain ch;
  const std::string too_long(65, 'x');
  EXPECT_EQ(ch.run(ch.a, stake_call(StakeChain::entry(0x10, ""))),
            failed("action 0: the address is empty or not text"));
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Candidate{filled<32>(0x10), filled<32>(0x11), Bytes{'a', 0xff}})),
            failed("action 0: the address is empty or not text"));
  EXPECT_EQ(ch.run(ch.a, stake_call(StakeChain::entry(0x10, too_long))), failed("action 0: invalid stake instruction"));
  EXPECT_TRUE(std::find(ch.last_touched.begin(), ch.last_touched.end(), stake_program_id()) == ch.last_touched.end());

  ASSERT_EQ(ch.run(ch.a, stake_call(StakeChain::entry(0x10))), ok());
  EXPECT_EQ(ch.last_log,
            rec('r', {ByteView(ch.pa), be16_bytes(0), ByteView(filled<32>(0x10)), ByteView(filled<32>(0x11))}));
  EXPECT_EQ(ch.run(ch.b, stake_call(StakeChain::entry(0x10))),
            failed("action 0: the voting key belongs to another candidate"));
  // The rejected call still lists the program account for record V.
  EXPECT_TRUE(std::find(ch.last_touched.begin(), ch.last_touched.end(), stake_program_id()) != ch.last_touched.end());
  ASSERT_EQ(ch.run(ch.b, stake_call(StakeChain::entry(0x20))), ok());
  EXPECT_EQ(ch.candidate(ch.pb).node, 1u);

  // An update keeps node, approval and funds, and may take a key another candidate uses.
  ASSERT_EQ(ch.run(ch.a, stake_call(SI::Bond{77})), ok());
  ASSERT_EQ(ch.run(ch.v, stake_call(SI::Approve{ch.pa})), ok());
  ASSERT_EQ(ch.run(ch.a, stake_call(StakeChain::entry(0x20, "node-a.example:7000"))), ok());
  EXPECT_EQ(ch.last_log,
            rec('u', {ByteView(ch.pa), be16_bytes(0), ByteView(filled<32>(0x20)), ByteView(filled<32>(0x21))}));
  const StakeCandidate a = ch.candidate(ch.pa);
  EXPECT_EQ(a.node, 0u);
  EXPECT_EQ(a.voting_key, filled<32>(0x20));
  EXPECT_EQ(a.payout, filled<32>(0x21));
  EXPECT_EQ(a.address, to_bytes(as_bytes(std::string_view("node-a.example:7000"))));
  EXPECT_TRUE(a.approved);
  EXPECT_EQ(a.bonded, 77u);

  // Ids are never reused below the highest; after node 65,535 there are none.
  StakeCandidate far;
  far.operator_id = filled<32>(0x90);
  far.node = 65'535;
  far.voting_key = filled<32>(0x91);
  far.address = Bytes{'x'};
  ASSERT_TRUE(insert_stake_candidate(ch.c, far));
  EXPECT_EQ(ch.run(ch.v, stake_call(StakeChain::entry(0x40))), failed("action 0: no node ids left"));
}

TEST(StakeProgram, ApproverRules) {
  StakeChain ch;
  const char* only = "action 0: only an approver can approve or unapprove operators";
  // A stranger naming nobody learns only that it is no approver.
  EXPECT_EQ(ch.run(ch.b, stake_call(SI::Approve{filled<32>(0x99)})), failed(only));
  EXPECT_EQ(ch.run(ch.v, stake_call(SI::Approve{filled<32>(0x99)})), failed("action 0: not a registered candidate"));
  ASSERT_EQ(ch.run(ch.a, stake_call(StakeChain::entry(0x10))), ok());
  ASSERT_EQ(ch.run(ch.b, stake_call(StakeChain::entry(0x20))), ok());
  EXPECT_EQ(ch.run(ch.b, stake_call(SI::Approve{ch.pb})), failed(only));
  EXPECT_EQ(ch.run(ch.v, stake_call(SI::Unapprove{ch.pb})), failed("action 0: the candidate is not approved"));
  EXPECT_EQ(ch.run(ch.v, stake_call(SI::Approve{ch.pb})), ok());  // an approver need not be a candidate
  EXPECT_EQ(ch.last_log, rec('a', {ByteView(ch.pb)}));
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Approve{ch.pb})), failed("action 0: the candidate is already approved"));
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Approve{ch.pa})), ok());  // an approver may approve itself
  EXPECT_EQ(ch.run(ch.a, stake_call(SI::Unapprove{ch.pb})), ok());
  EXPECT_EQ(ch.last_log, rec('n', {ByteView(ch.pb)}));
  EXPECT_TRUE(ch.candidate(ch.pa).approved);
  EXPECT_FALSE(ch.candidate(ch.pb).approved);
}

TEST(StakeProgram, DataThatDoesNotDecode) {
  StakeChain ch;
  for (const Bytes& data : {Bytes{}, Bytes{6}, Bytes{1, 0, 0}, Bytes{3, 0}, Bytes{0x83, 0x00}}) {
    EXPECT_EQ(ch.run(ch.a, raw_call(stake_program_id(), data)), failed("action 0: invalid stake instruction"))
        << to_hex(data);
    EXPECT_EQ(ch.last_touched, (std::vector<Key32>{ch.pa, ch.pa}));
  }
}

}  // namespace
}  // namespace pb
