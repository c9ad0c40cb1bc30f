// What a voter keeps of blocks, replies and queued frames stays within its bounds under load and
// under a hostile peer, and a voter that falls out of the others' windows still catches up through
// sync.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "voter/block_store.hpp"
#include "voter/delivery.hpp"
#include "voter/reader.hpp"
#include "voter/reply_gate.hpp"
#include "voter/run_loop.hpp"
#include "voter/sender_list.hpp"
#include "voter_rig.hpp"

namespace pb {
namespace {

using testing::ChainBuilder;
using testing::TempDir;
using testing::VoterRig;
using Link = ChainBuilder::Link;
using Op = testing::FakeHost::Op;

Proposal block_by(uint16_t proposer, uint64_t iteration, size_t tx_bytes, uint8_t fill = 1) {
  Proposal p;
  p.block.iteration = iteration;
  p.block.proposer = proposer;
  p.block.time = iteration;
  if (tx_bytes) p.block.txs.push_back(Bytes(tx_bytes, fill));
  p.signature[0] = fill;
  return p;
}

Hash32 keep(BlockStore& s, const Proposal& p, bool needed = false, BlockStore::Kept want = BlockStore::Kept::stored) {
  const Hash32 h = block_hash(p.block);
  EXPECT_EQ(s.keep(h, p, tx_ids(p.block.txs), needed), want);
  return h;
}

// A block of one transaction of 1,000 bytes: 1,123 encoded, 32 for the id, 40 for the vector.
constexpr size_t kOne = 1123 + 32 + 40;

TEST(BlockStoreTest, DeliveredWindowByCountAndBytes) {
  EXPECT_EQ(BlockStore::stored_bytes(block_by(0, 1, 1000), 1), kOne);
  BlockStore s(BlockStoreLimits{.delivered_blocks = 3, .delivered_bytes = 3 * kOne + 500});
  std::vector<Hash32> hs;
  for (uint64_t it = 1; it <= 5; ++it) {
    hs.push_back(keep(s, block_by(0, it, 1000)));
    s.delivered(hs.back(), it);
  }
  EXPECT_EQ(s.delivered_blocks(), 3u);
  EXPECT_FALSE(s.contains(hs[1]));
  EXPECT_TRUE(s.contains(hs[2]));
  EXPECT_EQ(s.delivered_bytes(), 3 * kOne);
  // A larger block pushes out two by bytes.
  const Hash32 big = keep(s, block_by(0, 6, 2000));
  s.delivered(big, 6);
  EXPECT_EQ(s.delivered_blocks(), 2u);
  EXPECT_TRUE(s.contains(hs[4]));
  EXPECT_FALSE(s.contains(hs[3]));
  EXPECT_EQ(s.delivered_bytes(), kOne + kOne + 1000);
  // What lies at or below the delivered iteration is never kept again.
  keep(s, block_by(1, 6, 10), false, BlockStore::Kept::refused);
  // A block the store did not hold is copied in from the engine's proposal when given.
  const Proposal from_engine = block_by(2, 7, 10);
  s.delivered(block_hash(from_engine.block), 7, &from_engine);
  EXPECT_EQ(s.find(block_hash(from_engine.block))->proposal, from_engine);
  // One from a sync reply only moves the iteration.
  s.delivered(testing::filled(9), 8);
  EXPECT_EQ(s.delivered_iteration(), 8u);
  EXPECT_FALSE(s.contains(testing::filled(9)));
}

TEST(BlockStoreTest, PendingBlocksPerProposerAndInAll) {
  BlockStore s(BlockStoreLimits{.pending_bytes_per_proposer = 2 * kOne, .pending_blocks = 5, .pending_bytes = 1 << 20});
  keep(s, block_by(1, 5, 1000, 1));
  keep(s, block_by(1, 9, 1000, 2));
  // Proposer 1's share is full: another of its blocks is refused, unless a walk waits for it.
  keep(s, block_by(1, 13, 1000, 3), false, BlockStore::Kept::refused);
  const Hash32 needed = keep(s, block_by(1, 13, 1000, 4), true);
  // Another proposer has its own share.
  keep(s, block_by(2, 6, 1000, 5));
  keep(s, block_by(2, 10, 10, 6));
  EXPECT_EQ(s.pending_blocks(), 5u);
  // The total count is reached: even a needed block waits (for sync).
  keep(s, block_by(3, 7, 10, 7), true, BlockStore::Kept::refused);
  // Delivering the block of 9 drops everything pending at or below 9, and frees the shares.
  s.delivered(block_hash(block_by(1, 9, 1000, 2).block), 9);
  EXPECT_EQ(s.pending_blocks(), 2u);
  EXPECT_TRUE(s.contains(needed));
  EXPECT_TRUE(s.contains(block_hash(block_by(2, 10, 10, 6).block)));
  keep(s, block_by(1, 17, 1000, 8));
  EXPECT_EQ(s.pending_bytes(), 2 * kOne + 133 + 72);
  // A copy of a held block with another signature replaces only the signature.
  Proposal resigned = block_by(1, 17, 1000, 8);
  resigned.signature[1] = 0x55;
  keep(s, resigned, false, BlockStore::Kept::held_already);
  EXPECT_EQ(s.find(block_hash(resigned.block))->proposal.signature, resigned.signature);
}

TEST(BlockStoreTest, ReplyFramesAreEncodedOnceAndShared) {
  BlockStore s;
  const Proposal p = block_by(1, 3, 5000);
  const Hash32 h = keep(s, p);
  Frame a = s.reply_frame(h), b = s.reply_frame(h);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(*a, *make_frame(FrameType::BlockReply, encode_message(p)));
  EXPECT_EQ(s.held_bytes(), BlockStore::stored_bytes(p, 1) + a->size());
  EXPECT_FALSE(s.reply_frame(testing::filled(2)));
  // Replies of more blocks than kCachedReplies: only the last ones stay encoded.
  for (uint64_t it = 4; it < 4 + kCachedReplies; ++it) EXPECT_TRUE(s.reply_frame(keep(s, block_by(1, it, 5000))));
  EXPECT_EQ(s.held_bytes(), s.pending_bytes() + kCachedReplies * a->size());
  EXPECT_NE(s.reply_frame(h).get(), a.get()) << "encoded again";
}

TEST(BlockStoreTest, DeliveredRecordKeepsTheLastOnes) {
  DeliveredRecord r(3);
  for (uint8_t i = 1; i <= 5; ++i) r.insert(testing::filled(i), i);
  EXPECT_EQ(r.size(), 3u);
  EXPECT_FALSE(r.contains(testing::filled(2)));
  EXPECT_EQ(r.height_of(testing::filled(5)), 5u);
}

TEST(ReplyGateTest, OneReplyPerVoterBlockAndGap) {
  ReplyGate g;
  const Hash32 a = testing::filled(1), b = testing::filled(2);
  EXPECT_TRUE(g.allow(1, a, 1000));
  EXPECT_FALSE(g.allow(1, a, 1199));
  EXPECT_TRUE(g.allow(2, a, 1199)) << "another voter";
  EXPECT_TRUE(g.allow(1, b, 1199)) << "another block";
  EXPECT_TRUE(g.allow(1, a, 1200)) << "the gap has passed";
  EXPECT_EQ(g.size(), 3u);
  const Hash32 c = testing::filled(3);
  for (uint16_t v = 0; g.size() < kReplyGateEntries; ++v) ASSERT_TRUE(g.allow(v, c, 1300));
  EXPECT_FALSE(g.allow(9999, c, 1300)) << "full";
  EXPECT_TRUE(g.allow(9999, c, 1500)) << "emptied as entries expire";
}

TEST(QueuedBytesTest, AQueueRefusesFramesPastItsBytes) {
  auto [tx, rx] = make_channel<Frame>(100);
  auto bytes = std::make_shared<QueuedBytes>(2500);
  ChannelQueue q(std::move(tx), bytes);
  const Frame k1 = make_frame(FrameType::Transaction, Bytes(999, 1));  // 1,000 bytes with its type
  EXPECT_EQ(q.offer(k1), TrySend::sent);
  EXPECT_EQ(q.offer(k1), TrySend::sent);
  EXPECT_EQ(q.offer(k1), TrySend::full);
  EXPECT_EQ(bytes->used(), 2000u);
  // The sender thread gives back what it took off the queue.
  auto taken = rx.try_recv();
  ASSERT_TRUE(taken);
  bytes->give((*taken)->size());
  EXPECT_EQ(q.offer(k1), TrySend::sent);
  // A queue whose thread is gone still reads as stopped when its bytes are full.
  { auto gone = std::move(rx); }
  EXPECT_EQ(q.offer(k1), TrySend::disconnected);
}

TEST(InboundBytesTest, ReadersWaitForRoomAndAnOversizedEventPassesAlone) {
  InboundBytes gate(1000);
  gate.acquire(600);
  std::atomic<bool> through{false};
  std::thread reader([&] {
    gate.acquire(600);
    through = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(through) << "no room for a second 600";
  gate.release(600);
  reader.join();
  EXPECT_TRUE(through);
  gate.release(600);
  gate.acquire(5000);  // larger than the bound, into an empty channel
  EXPECT_EQ(gate.used(), 5000u);
  gate.release(5000);

  // What an event counts is its payload in its encoding, its digests and 64 for the record.
  Proposal p = block_by(1, 2, 1000);
  EXPECT_EQ(inbound_event_bytes(MessageEvent{p}), 64 + proposal_encoded_size(p) + 32);
  EXPECT_EQ(inbound_event_bytes(TransactionEvent{SharedTx(Bytes(500, 1))}), 564u);
}

// Thousands of requests for one block, aimed at one voter's queue through an unauthenticated
// requester id: one reply per 200 ms, and every reply is the same shared frame.
TEST(BlockRequests, AFloodCostsOneSharedReplyPerGap) {
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  ChainBuilder chain;
  auto link = chain.make(kZeroHash, 1, {Bytes(100'000, 3)});
  store_proposal(rig.delivery(), link.hash, link.proposal, tx_ids(link.proposal.block.txs));
  for (int i = 0; i < 5000; ++i) rig.push(BlockRequestEvent{1, link.hash});
  rig.push(BlockRequestEvent{2, link.hash});
  voter_pass(rig.v());
  ASSERT_EQ(rig.queues[1]->frames.size(), 1u);
  ASSERT_EQ(rig.queues[2]->frames.size(), 1u);
  EXPECT_EQ(rig.queues[1]->frames[0].get(), rig.queues[2]->frames[0].get()) << "encoded once, shared";
  rig.clock->advance(kReplyGapMs);
  rig.push(BlockRequestEvent{1, link.hash});
  voter_pass(rig.v());
  EXPECT_EQ(rig.queues[1]->frames.size(), 2u);
}

// A member signing large proposals for iterations it leads far ahead (2^40 + 4k + 3, parent zero,
// time 1) and sending them to one voter: none is kept, whatever their number. Nearer ones, within
// the horizon, are kept only up to the leader's share in the block store and in the engine.
TEST(FarAhead, ProposalsOfAFaultyLeaderStayWithinItsShare) {
  TempDir dir;
  VoterRig rig(1, dir.file("state"));
  auto ahead = [&](uint64_t it, size_t bytes) {
    Block b{it, kZeroHash, 3, 1, {Bytes(bytes, static_cast<uint8_t>(it))}};
    return sign_proposal(testing::voter_key(3), testing::kTestChain, std::move(b));
  };
  for (uint64_t k = 0; k < 40; ++k) rig.push(MessageEvent{ahead((uint64_t{1} << 40) + 4 * k + 3, 2 << 20)});
  voter_pass(rig.v());
  // The voter's own proposal of iteration 1 is all there is.
  EXPECT_FALSE(rig.engine().open_proposal_bytes.contains(3));
  EXPECT_LE(rig.engine().proposals.size(), 1u);
  EXPECT_LT(rig.delivery().block_store.pending_bytes(), 1000u);
  EXPECT_EQ(rig.engine().reach, 0u);
  EXPECT_FALSE(rig.v().mempool.in_flight().contains((uint64_t{1} << 40) + 3));

  for (uint64_t k = 0; k < 40; ++k) rig.push(MessageEvent{ahead(4 * k + 7, 2 << 20)});
  voter_pass(rig.v());
  EXPECT_LE(rig.delivery().block_store.pending_bytes(), kPendingBytesPerProposer);
  EXPECT_GE(rig.delivery().block_store.pending_bytes(), kPendingBytesPerProposer - (3 << 20));
  EXPECT_LE(rig.engine().open_proposal_bytes.at(3), kEngineLeaderProposalBytes);
  EXPECT_LE(engine_held_bytes(rig.engine()), kEngineLeaderProposalBytes + (1 << 20));
  // Another leader's proposal still gets in.
  ChainBuilder chain;
  auto link = chain.make(kZeroHash, 1, {Bytes(1000, 1)});
  rig.push(MessageEvent{link.proposal});
  voter_pass(rig.v());
  EXPECT_TRUE(rig.delivery().block_store.contains(link.hash));
  EXPECT_TRUE(rig.engine().proposals.contains(link.hash));
}

std::vector<Message> finalizing(const Link& link) {
  std::vector<Message> out{link.proposal};
  for (auto& m : certificate_messages(link.certificate, link.hash)) out.push_back(m);
  return out;
}

// A long run keeps the delivered window and the pending blocks within their bounds, while every
// block is still delivered once, in order.
TEST(BlockStoreInVoter, ALongChainKeepsOnlyTheWindow) {
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  rig.delivery().block_store = BlockStore(BlockStoreLimits{.delivered_blocks = 8, .delivered_bytes = 1 << 20});
  ChainBuilder chain;
  Hash32 parent = kZeroHash;
  for (uint64_t it = 1; it <= 60; ++it) {
    auto link = chain.make(parent, it, {Bytes(50, static_cast<uint8_t>(it))});
    for (const auto& m : finalizing(link)) rig.push(MessageEvent{m});
    voter_pass(rig.v());
    parent = link.hash;
  }
  EXPECT_EQ(rig.host.count(Op::apply_block), 60u);
  EXPECT_EQ(rig.delivery().delivered_height, 60u);
  EXPECT_EQ(rig.delivery().block_store.delivered_blocks(), 8u);
  EXPECT_EQ(rig.delivery().block_store.pending_blocks(), 0u);
  EXPECT_TRUE(rig.delivery().certificates.empty());
}

// A voter whose missing ancestor no peer holds any more asks for a sync after a second of block
// requests, with or without rotation, and the proven reply lets the walk finish.
TEST(BlockStoreInVoter, AWalkStuckBelowThePeersWindowsCatchesUpBySync) {
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 4);
  for (const auto& m : finalizing(links[3])) rig.push(MessageEvent{m});
  voter_pass(rig.v());
  EXPECT_EQ(rig.host.count(Op::apply_block), 0u);
  for (int i = 0; i < 4; ++i) {
    rig.clock->advance(kBlockRequestGapMs);
    voter_pass(rig.v());
  }
  uint64_t sync_requests = 0;
  for (uint16_t v : {1, 2, 3}) sync_requests += rig.queues[v]->bodies(FrameType::SyncRequest).size();
  EXPECT_EQ(sync_requests, 0u) << "not before a second of waiting";
  rig.clock->advance(kSyncWhenStuckMs);
  voter_pass(rig.v());
  for (uint16_t v : {1, 2, 3}) sync_requests += rig.queues[v]->bodies(FrameType::SyncRequest).size();
  EXPECT_EQ(sync_requests, 1u);
  // The sync source hands out the first three blocks with the third one's certificate.
  SyncReplyEvent reply;
  for (int i = 0; i < 3; ++i) reply.blocks.push_back(links[i].proposal.block);
  reply.certificate = links[2].certificate;
  rig.push(reply);
  voter_pass(rig.v());
  EXPECT_EQ(rig.host.count(Op::apply_block), 4u) << "the sync's three, then the walk's last";
  EXPECT_EQ(rig.delivery().delivered_hash, links[3].hash);
  EXPECT_FALSE(rig.delivery().stuck_since_ms);
}

}  // namespace
}  // namespace pb
