/*
 * Steps a single voter by hand through its run loop. Tests push events into a rig with a fake host
 * and a manual clock, call voter_pass, and then read the engine, mempool, block store and outgoing
 * queues. The screening tests follow a proposal through the checks that come before storing it,
 * claiming its transactions and handing it to the engine. The rest cover cutting a selection to
 * frame size, the bounds of the transaction inbox, and the iteration timer. Time moves only when a
 * test advances the clock, so gathering and timeouts need that step before a pass.
 */
#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "voter/run_loop.hpp"
#include "voter_rig.hpp"

namespace pb {
namespace {

using testing::ChainBuilder;
using testing::TempDir;
using testing::voter_key;
using testing::VoterRig;
using Op = testing::FakeHost::Op;

// The key and the proposer number are given separately, so a test can sign in another voter's
// name. In these tests the leader of an iteration is its number modulo 4.
Proposal signed_by(const SigningKey& key, uint64_t iteration, uint16_t proposer, std::vector<Bytes> txs,
                   uint64_t time = 1'600'000'000'000) {
  Block b;
  b.iteration = iteration;
  b.proposer = proposer;
  b.time = time;
  b.txs = std::move(txs);
  return sign_proposal(key, testing::kTestChain, std::move(b));
}

// Voter 0 of four with one transaction waiting in its mempool and in its proposable list.
class ScreenTest : public ::testing::Test {
 protected:
  // Two passes are needed: the first takes the transaction into the mempool, and the second, once
  // the gather gap has gone by, makes it proposable.
  ScreenTest() : rig(0, dir.file("state")) {
    rig.push(TransactionEvent{testing::shared_tx("pay")});
    voter_pass(rig.v());
    rig.clock->advance(kGatherGapMs);
    voter_pass(rig.v());
  }

  void receive(const Proposal& p) {
    rig.push(MessageEvent{p});
    voter_pass(rig.v());
  }
  bool stored(const Proposal& p) { return rig.delivery().block_store.contains(block_hash(p.block)); }
  std::vector<Bytes> proposable() {
    std::vector<Bytes> out;
    for (const auto& tx : rig.engine().proposable) out.push_back(*tx);
    return out;
  }
  // Claimed means held by a proposal of the voter's current iteration; the mempool knows a
  // transaction by its blake3 hash.
  bool claimed() { return rig.v().mempool.claimed(blake3(pay)); }

  // Declared before rig, which opens its state file in this directory; members are built in
  // declaration order and destroyed in reverse.
  TempDir dir;
  VoterRig rig;
  const Bytes pay = to_bytes("pay");
};

TEST_F(ScreenTest, FixtureHasTheTransactionProposable) {
  ASSERT_EQ(proposable(), std::vector<Bytes>{pay});
  EXPECT_FALSE(claimed());
}

TEST_F(ScreenTest, ForgedOrMisplacedProposalsClaimNothingAndAreNotStored) {
  const uint64_t far = 1'000'000;
  // 1,000,000 % 4 is 0, so voter 0 is the rightful leader and the first case fails on its
  // signature, made with voter 3's key.
  const uint16_t far_leader = static_cast<uint16_t>(far % 4);
  struct Case {
    const char* name;
    Proposal p;
  } cases[] = {
      {"bad signature, far future", signed_by(voter_key(3), far, far_leader, {pay})},
      {"bad signature, next iteration", signed_by(voter_key(3), 2, 2, {pay})},
      {"not the leader of its iteration", signed_by(voter_key(3), 2, 3, {pay})},
      {"iteration 0", signed_by(voter_key(0), 0, 0, {pay})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receive(c.p);
    EXPECT_FALSE(stored(c.p));
    EXPECT_FALSE(claimed());
    // The transaction must stay proposable: if a forged proposal could claim it, anyone could keep
    // it out of this voter's blocks.
    EXPECT_EQ(proposable(), std::vector<Bytes>{pay});
    EXPECT_TRUE(rig.engine().proposals.empty());
  }
  EXPECT_EQ(rig.host.count(Op::check_block_txs), 0u) << "the host never spends work on them";

  // A real leader's proposal beyond the engine's horizon is neither stored nor held: one voter
  // alone that far ahead tells nothing of where the committee is.
  auto beyond = signed_by(voter_key(far_leader), far, far_leader, {pay});
  receive(beyond);
  EXPECT_FALSE(stored(beyond));
  EXPECT_TRUE(rig.engine().proposals.empty());
  EXPECT_FALSE(claimed());

  // One ahead of the voter's iteration (1) is kept and noted, but claims nothing until the voter
  // gets there: a faulty leader signing ahead cannot keep transactions out of the blocks between.
  auto ahead = signed_by(voter_key(2), 6, 2, {pay});
  receive(ahead);
  EXPECT_TRUE(stored(ahead));
  // Noted under iteration 6 without a claim; 6 % 4 is 2, so voter 2 does lead it.
  EXPECT_TRUE(rig.v().mempool.in_flight().contains(6));
  EXPECT_FALSE(claimed());
  EXPECT_EQ(proposable(), std::vector<Bytes>{pay});

  // One of the current iteration claims the transaction at once.
  auto near = signed_by(voter_key(1), 1, 1, {pay});
  receive(near);
  EXPECT_TRUE(stored(near));
  EXPECT_EQ(rig.v().mempool.in_flight().at(1), std::vector<Hash32>{blake3(pay)});
  EXPECT_TRUE(claimed());
  // A claimed transaction leaves the proposable list, so it is not proposed a second time while in
  // flight.
  EXPECT_TRUE(rig.engine().proposable.empty());
}

TEST_F(ScreenTest, ProposalsBelowTheFloorAreDropped) {
  rig.engine().floor = 10;
  // 9 % 4 is 1, so the signature and leader are right and the floor of 10 is what rejects it.
  auto old = signed_by(voter_key(1), 9, 1, {pay});
  receive(old);
  EXPECT_FALSE(stored(old));
  EXPECT_FALSE(claimed());
}

TEST_F(ScreenTest, BlockTimeMayLeadTheWallClockBy5000Ms) {
  const uint64_t wall = rig.clock->wall;
  auto late = signed_by(voter_key(1), 1, 1, {}, wall + 5001);
  receive(late);
  EXPECT_FALSE(stored(late));
  EXPECT_EQ(rig.host.count(Op::check_block_txs), 0u) << "dropped before the host is asked";
  EXPECT_TRUE(rig.engine().proposals.empty()) << "and before the engine sees it";

  // The bound is inclusive: 5000 ms ahead passes and 5001 does not. The host is asked even though
  // the block has no transactions.
  auto edge = signed_by(voter_key(1), 1, 1, {}, wall + 5000);
  receive(edge);
  EXPECT_TRUE(stored(edge));
  EXPECT_EQ(rig.host.count(Op::check_block_txs), 1u);
  EXPECT_TRUE(rig.engine().proposals.contains(block_hash(edge.block)));
}

TEST_F(ScreenTest, HostRefusalDropsTheProposal) {
  rig.host.on_check_block_txs = [](const std::vector<Bytes>&) { return false; };
  auto p = signed_by(voter_key(1), 1, 1, {pay});
  receive(p);
  EXPECT_FALSE(stored(p));
  EXPECT_FALSE(claimed());
  EXPECT_TRUE(rig.engine().proposals.empty());
}

TEST_F(ScreenTest, StoredProposalsSkipTheScreen) {
  // A time 60 s ahead would fail the screen, so reaching the engine shows that being in the store
  // already is enough to bypass it.
  auto p = signed_by(voter_key(1), 1, 1, {pay}, rig.clock->wall + 60'000);
  store_proposal(rig.delivery(), block_hash(p.block), p, tx_ids(p.block.txs));
  receive(p);
  EXPECT_EQ(rig.host.count(Op::check_block_txs), 0u);
  EXPECT_TRUE(rig.engine().proposals.contains(block_hash(p.block)));
}

TEST(ScreenRotation, ProposalOutsideTheScheduleOnlyStartsASync) {
  TempDir dir;
  testing::RigOptions options;
  options.rotation = RotationParams{10, 4};
  VoterRig rig(0, dir.file("state"), options);
  auto beyond = signed_by(voter_key(1), 21, 1, {to_bytes("x")});
  rig.push(MessageEvent{beyond});
  voter_pass(rig.v());
  EXPECT_FALSE(rig.delivery().block_store.contains(block_hash(beyond.block)));
  EXPECT_TRUE(rig.v().mempool.in_flight().empty());
  EXPECT_EQ(rig.host.count(Op::check_block_txs), 0u);
  EXPECT_EQ(rig.queues[1]->bodies(FrameType::SyncRequest).size(), 1u) << "the engine flagged the iteration";
}

// A transaction costs its length plus 4 bytes. One of room - 4 bytes uses exactly room, and one of
// room - 3 is a byte over. In the third case 14 + (room - 14) fills the frame and leaves nothing
// for the last. In the fourth the second does not fit, and the last is dropped too although its 5
// bytes would: the result is a prefix of the selection, never a pick from it.
TEST(FitProposal, KeepsTheEncodedProposalWithinAFrame) {
  auto tx = [](size_t n) { return SharedTx(Bytes(n, 0x42)); };
  const size_t room = kMaxProposalBytes - kProposalBaseSize;  // for (4 + length) per transaction
  struct Case {
    const char* name;
    std::vector<SharedTx> selected;
    size_t kept;
  } cases[] = {
      {"one that fills the frame exactly", {tx(room - 4)}, 1},
      {"one byte too many", {tx(room - 3)}, 0},
      {"a prefix is kept", {tx(10), tx(room - 14 - 4), tx(1)}, 2},
      {"the cut keeps order", {tx(10), tx(room), tx(1)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fitted = fit_proposal(c.selected);
    ASSERT_EQ(fitted.size(), c.kept);
    Proposal p;
    for (const auto& tx : fitted) p.block.txs.push_back(*tx);
    EXPECT_LE(encoded_message_size(p), kMaxProposalBytes);
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(fitted[i], c.selected[i]);
  }
  // Empty transactions cost just 4 bytes, so here the count limit stops the cut and not the size.
  std::vector<SharedTx> many(kMaxBlockTxs + 1, SharedTx(Bytes{}));
  EXPECT_EQ(fit_proposal(many).size(), kMaxBlockTxs) << "and within the decoder's count";
}

TEST(Gather, OversizedSelectionIsCutAndTheRestWaits) {
  TempDir dir;
  VoterRig rig(1, dir.file("state"));
  // Fits a proposal alone, not behind the small one.
  SharedTx big(Bytes(kMaxProposalBytes - kProposalBaseSize - 4 - 2, 0x01));
  // The small one costs 5 + 4 = 9 bytes and the big one room - 2, where room is what
  // kProposalBaseSize leaves. Together they are 7 bytes over, so the cut falls after the first.
  rig.push(TransactionEvent{testing::shared_tx("small")});
  rig.push(TransactionEvent{big});
  rig.clock->advance(kGatherGapMs);
  voter_pass(rig.v());
  // The host was offered both, so the cut is made on its answer and not on what it is shown.
  ASSERT_EQ(rig.host.select_args.back().size(), 2u);
  ASSERT_EQ(rig.engine().proposable.size(), 1u);
  EXPECT_EQ(*rig.engine().proposable[0], to_bytes("small"));
  EXPECT_EQ(rig.v().mempool.size(), 2u) << "the big one stays queued for a later block";
}

TEST(Inbox, TransactionsAreBoundedAndScreened256APass) {
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  for (int i = 0; i < 20001; ++i) rig.push(TransactionEvent{testing::shared_tx(std::to_string(i))});
  // The pass first moves the whole channel into the inbox, where the 20,001st finds no room, and
  // then screens 256, leaving 19,744.
  voter_pass(rig.v());
  EXPECT_EQ(rig.host.count(Op::check_tx), 256u);
  EXPECT_EQ(rig.v().tx_inbox.size(), 20000u - 256u) << "the 20001st was dropped";
  voter_pass(rig.v());
  EXPECT_EQ(rig.host.count(Op::check_tx), 512u);
}

// Large transactions fill the inbox's 32 MiB long before its count: the rest of a burst is
// dropped, and what the screening takes out makes room again.
TEST(Inbox, LargeTransactionsAreBoundedInBytes) {
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  const size_t each = MAX_TX_LEN + kHeldTxOverhead;
  const size_t fit = kTxInboxBytes / each;  // 408
  // The index is spread over two byte values, high part first, so that transactions past 255 still
  // differ; with the low byte alone, big(256) would equal big(0).
  const auto big = [](size_t i) {
    Bytes b(MAX_TX_LEN, static_cast<uint8_t>(i));
    b[0] = static_cast<uint8_t>(i >> 8);
    return TransactionEvent{SharedTx(std::move(b))};
  };
  // 508 arrive, 408 fit and 256 are screened in the same pass, which leaves 152.
  for (size_t i = 0; i < fit + 100; ++i) rig.push(big(i));
  voter_pass(rig.v());
  EXPECT_EQ(rig.host.count(Op::check_tx), 256u);
  EXPECT_EQ(rig.v().tx_inbox.size(), fit - 256);
  EXPECT_EQ(rig.v().tx_inbox_bytes, (fit - 256) * each);
  EXPECT_EQ(*rig.v().tx_inbox.front(), *big(256).tx) << "the first ones arrived are kept, in order";
  // Room is left for 256, so 44 of these 300 are dropped; screening another 256 brings the inbox
  // back to 152. Numbering from 1000 keeps them distinct from the first burst.
  for (size_t i = 0; i < 300; ++i) rig.push(big(1000 + i));
  voter_pass(rig.v());
  EXPECT_EQ(rig.v().tx_inbox.size(), fit - 256) << "256 screened, 256 taken in";
  voter_pass(rig.v());
  voter_pass(rig.v());
  EXPECT_TRUE(rig.v().tx_inbox.empty());
  // The byte count has to fall with the entries: any remainder would shrink the inbox for good.
  EXPECT_EQ(rig.v().tx_inbox_bytes, 0u);
}

TEST(Timer, ExpiryTimesOutRebroadcastsAndRearms) {
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  // One millisecond short of the first deadline at 1000 ms, so nothing may expire yet.
  rig.clock->advance(999);
  voter_pass(rig.v());
  EXPECT_TRUE(rig.engine().timed_out.empty());
  rig.clock->advance(1);
  voter_pass(rig.v());
  EXPECT_EQ(rig.engine().timed_out, (std::set<uint64_t>{1}));
  // Re-armed 1000 ms after the expiry, so an iteration that stays stuck is signalled again.
  EXPECT_EQ(rig.engine().deadline_ms, 2000u);
  // Read back from the state file: signing the timeout for iteration 1 is on disk, where a
  // restarted voter can find it.
  EXPECT_EQ(read_signed_through(dir.file("state")), 1u);
  auto sent = rig.queues[1]->messages();
  ASSERT_EQ(sent.size(), 2u) << "the timeout, then the re-sent own timeout of the window";
  EXPECT_EQ(sent[0], sent[1]);
}

}  // namespace
}  // namespace pb
