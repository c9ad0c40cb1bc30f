#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "voter/delivery.hpp"
#include "voter/run_loop.hpp"
#include "voter_rig.hpp"

namespace pb {
namespace {

using testing::ChainBuilder;
using testing::TempDir;
using testing::VoterRig;
using Link = ChainBuilder::Link;
using Op = testing::FakeHost::Op;

// The messages that finalize a link at its iteration: its proposal, the votes and the finals of its
// certificate.
std::vector<Message> finalizing(const Link& link) {
  std::vector<Message> out{link.proposal};
  for (auto& m : certificate_messages(link.certificate, link.hash)) out.push_back(m);
  return out;
}

void feed(VoterRig& rig, const std::vector<Message>& messages) {
  for (const auto& m : messages) rig.push(MessageEvent{m});
}

std::string read_text(const std::string& path) { return std::string(as_chars(*read_file(path))); }

// Frames of one type sent to voter v.
std::vector<Bytes> sent(VoterRig& rig, uint16_t v, FrameType type) { return rig.queues[v]->bodies(type); }

Bytes block_request(uint16_t from, const Hash32& h) {
  Bytes b{static_cast<uint8_t>(from >> 8), static_cast<uint8_t>(from)};
  b.insert(b.end(), h.begin(), h.end());
  return b;
}

TEST(Delivery, TwoFinalizationsInOnePassMakeOneWalk) {
  TempDir dir;
  VoterRig rig(3, dir.file("state"));
  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 2);
  feed(rig, finalizing(links[0]));
  feed(rig, finalizing(links[1]));
  voter_pass(rig.v());

  const auto& applied = rig.host.apply_args;
  ASSERT_EQ(applied.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(applied[i].height, i + 1);
    EXPECT_EQ(applied[i].block.block, links[i].proposal.block);
    ASSERT_TRUE(applied[i].block.certificate);
    EXPECT_EQ(applied[i].block.certificate->iteration, i + 1) << "each block with its own certificate";
  }
  EXPECT_EQ(read_text(dir.file("state.delivered")), "2 " + to_hex(links[1].hash));
  EXPECT_FALSE(rig.delivery().finalized_pending);
  EXPECT_TRUE(rig.delivery().certificates.empty());

  // Finalizing a delivered block again delivers nothing and leaves the mark alone.
  rig.delivery().finalized_pending = true;
  rig.delivery().finalized_hash = links[0].hash;
  ::unlink(dir.file("state.delivered").c_str());
  voter_pass(rig.v());
  EXPECT_EQ(rig.host.count(Op::apply_block), 2u);
  EXPECT_FALSE(rig.delivery().finalized_pending);
  EXPECT_FALSE(read_file(dir.file("state.delivered")));
}

TEST(Delivery, MissingParentIsAskedOfEachVoterInTurn) {
  TempDir dir;
  VoterRig rig(1, dir.file("state"));
  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 2);
  feed(rig, finalizing(links[1]));  // iteration 2 only: its parent was never seen
  voter_pass(rig.v());
  ASSERT_TRUE(rig.delivery().finalized_pending);
  const Bytes request = block_request(1, links[0].hash);
  EXPECT_EQ(sent(rig, 2, FrameType::BlockRequest), std::vector<Bytes>{request}) << "own_id + 1 first";

  // Then one request per 200 ms, each to the next voter, never to itself.
  struct Step {
    uint64_t advance_ms;
    int asked;  // -1: nobody
  } steps[] = {{100, -1}, {99, -1}, {1, 3}, {200, 0}, {200, 2}};
  for (const auto& s : steps) {
    rig.clear_frames();
    rig.clock->advance(s.advance_ms);
    voter_pass(rig.v());
    for (uint16_t v : {0, 2, 3})
      EXPECT_EQ(sent(rig, v, FrameType::BlockRequest).size(), v == s.asked ? 1u : 0u) << "voter " << v;
  }

  // A reply for a block nobody waits for is ignored, even a real one.
  auto stray = chain.make(links[1].hash, 3);
  rig.push(BlockReplyEvent(stray.proposal));
  voter_pass(rig.v());
  EXPECT_FALSE(rig.delivery().block_store.contains(stray.hash));

  // The awaited reply: delivery resumes in the same pass.
  rig.push(BlockReplyEvent(links[0].proposal));
  voter_pass(rig.v());
  ASSERT_EQ(rig.host.apply_args.size(), 2u);
  EXPECT_EQ(rig.host.apply_args[0].block.block, links[0].proposal.block);
  EXPECT_FALSE(rig.host.apply_args[0].block.certificate) << "no certificate was recorded for the parent";
  EXPECT_TRUE(rig.host.apply_args[1].block.certificate);
  EXPECT_FALSE(rig.delivery().awaited_block);
}

TEST(Delivery, AnsweringBlockRequests) {
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  ChainBuilder chain;
  auto link = chain.make(kZeroHash, 1);
  store_proposal(rig.delivery(), link.hash, link.proposal, tx_ids(link.proposal.block.txs));
  rig.push(BlockRequestEvent{2, link.hash});
  rig.push(BlockRequestEvent{3, testing::filled(1)});  // not stored
  rig.push(BlockRequestEvent{9, link.hash});           // no such voter
  voter_pass(rig.v());
  EXPECT_EQ(sent(rig, 2, FrameType::BlockReply), std::vector<Bytes>{encode_message(link.proposal)});
  EXPECT_TRUE(sent(rig, 3, FrameType::BlockReply).empty());
}

TEST(Delivery, TheMarkWaitsForWhatTheHostHoldsDurably) {
  TempDir dir;
  VoterRig rig(3, dir.file("state"));
  rig.host.durable = 0;
  rig.push(TransactionEvent{testing::shared_tx("waiting")});
  voter_pass(rig.v());
  ASSERT_EQ(rig.host.count(Op::check_tx), 1u);

  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 3);
  for (const auto& l : links) feed(rig, finalizing(l));
  voter_pass(rig.v());
  ASSERT_EQ(rig.host.count(Op::apply_block), 3u);
  EXPECT_FALSE(read_file(dir.file("state.delivered"))) << "nothing is durable yet";
  EXPECT_EQ(rig.host.count(Op::check_tx), 1u) << "the ledger the mempool is checked against did not move";

  // Each move of what is durable moves the mark that far, and checks the mempool once more.
  rig.host.durable = 2;
  voter_pass(rig.v());
  EXPECT_EQ(read_text(dir.file("state.delivered")), "2 " + to_hex(links[1].hash));
  EXPECT_EQ(rig.host.count(Op::check_tx), 2u);
  voter_pass(rig.v());
  EXPECT_EQ(rig.host.count(Op::check_tx), 2u);
  // A host ahead of the delivered height (it applied blocks before a restart) moves the mark no
  // further than the delivered block.
  rig.host.durable = 9;
  voter_pass(rig.v());
  EXPECT_EQ(read_text(dir.file("state.delivered")), "3 " + to_hex(links[2].hash));
  EXPECT_EQ(rig.host.count(Op::check_tx), 3u);
  EXPECT_TRUE(rig.delivery().unmarked.empty());
}

// A host that stores its blocks has the mark written behind the run loop: the mark still follows
// what is durable, the mempool is checked when it moves, and a stop writes the last one.
TEST(Delivery, AHostThatStoresItsBlocksHasTheMarkWrittenBehindTheRunLoop) {
  TempDir dir;
  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 3);
  {
    VoterRig rig(3, dir.file("state"), testing::RigOptions{.host_stores_blocks = true});
    ASSERT_NE(rig.delivery().mark_writer, nullptr);
    rig.host.durable = 0;
    rig.push(TransactionEvent{testing::shared_tx("waiting")});
    voter_pass(rig.v());
    for (const auto& l : links) feed(rig, finalizing(l));
    voter_pass(rig.v());
    // The finalizations are delivered once the syncer has their certificates on disk.
    ASSERT_NE(rig.v().signed_state.syncer, nullptr);
    rig.v().signed_state.syncer->drain();
    voter_pass(rig.v());
    ASSERT_EQ(rig.host.count(Op::apply_block), 3u);
    rig.delivery().mark_writer->flush();
    EXPECT_FALSE(read_file(dir.file("state.delivered"))) << "nothing is durable yet";

    rig.host.durable = 2;
    voter_pass(rig.v());
    EXPECT_EQ(rig.delivery().marked_height, 2u);
    EXPECT_EQ(rig.host.count(Op::check_tx), 2u) << "checked again as the mark moved";
    rig.delivery().mark_writer->flush();
    EXPECT_EQ(read_text(dir.file("state.delivered")), "2 " + to_hex(links[1].hash));
    rig.host.durable = 3;
    voter_pass(rig.v());
  }
  EXPECT_EQ(read_text(dir.file("state.delivered")), "3 " + to_hex(links[2].hash)) << "written before the voter went";
  // A host that stores nothing keeps the mark and the log's flush in line.
  VoterRig plain(3, dir.file("state"));
  EXPECT_EQ(plain.delivery().mark_writer, nullptr);
  EXPECT_EQ(plain.v().signed_state.syncer, nullptr);
}

TEST(Delivery, BlocksTheHostStoredAboveTheMarkAreDeliveredAtStart) {
  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 4);
  std::vector<StoredBlock> stored;
  for (const auto& l : links) stored.push_back({l.proposal.block, l.certificate});
  {
    TempDir dir;
    {
      VoterRig first(0, dir.file("state"));
      first.host.durable = 1;
      for (const auto& l : links) feed(first, finalizing(l));
      voter_pass(first.v());
      ASSERT_EQ(first.host.chain.size(), 4u);
      ASSERT_EQ(read_text(dir.file("state.delivered")), "1 " + to_hex(links[0].hash));
    }
    // Stopped while the mark lagged: the host applied four blocks, the mark names the first.
    VoterRig again(0, dir.file("state"), testing::RigOptions{.host_chain = stored});
    EXPECT_EQ(again.delivery().delivered_height, 4u);
    EXPECT_EQ(again.delivery().delivered_hash, links[3].hash);
    EXPECT_EQ(read_text(dir.file("state.delivered")), "4 " + to_hex(links[3].hash));
    EXPECT_EQ(again.host.count(Op::apply_block), 0u) << "the host has them";
    // The next finalization follows at height 5, and a finalization of a stored block delivers nothing.
    feed(again, finalizing(links[2]));
    auto next = chain.make(links[3].hash, 5);
    feed(again, finalizing(next));
    voter_pass(again.v());
    ASSERT_EQ(again.host.apply_args.size(), 1u);
    EXPECT_EQ(again.host.apply_args[0].height, 5u);
    for (uint16_t v : {1, 2, 3}) EXPECT_TRUE(sent(again, v, FrameType::BlockRequest).empty());
  }
  {
    // A stored block that does not follow the one before ends the walk there.
    TempDir dir;
    std::vector<StoredBlock> broken = stored;
    broken[2].block.parent = links[0].hash;
    VoterRig rig(0, dir.file("state"), testing::RigOptions{.host_chain = broken});
    EXPECT_EQ(rig.delivery().delivered_height, 2u);
    EXPECT_EQ(read_text(dir.file("state.delivered")), "2 " + to_hex(links[1].hash));
  }
}

TEST(Delivery, RefinalizedAncestorAfterARestartDeliversNothing) {
  TempDir dir;
  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 3);
  {
    VoterRig first(0, dir.file("state"));
    for (const auto& l : links) feed(first, finalizing(l));
    voter_pass(first.v());
    ASSERT_EQ(first.host.chain.size(), 3u);
  }
  // After a restart the peers re-send the certificate of iteration 1, an ancestor of the delivered
  // block; its walk runs back to the zero parent without meeting the delivered hash.
  VoterRig again(0, dir.file("state"));
  ASSERT_EQ(again.delivery().delivered_height, 3u);
  for (const auto& l : links) again.host.chain.push_back({l.proposal.block, l.certificate});
  feed(again, finalizing(links[0]));
  voter_pass(again.v());
  EXPECT_EQ(again.host.count(Op::apply_block), 0u) << "no old block is delivered again at a new height";
  EXPECT_FALSE(again.delivery().finalized_pending);
  EXPECT_TRUE(again.delivery().certificates.empty());
  for (uint16_t v : {1, 2, 3}) EXPECT_TRUE(sent(again, v, FrameType::BlockRequest).empty());
  EXPECT_EQ(read_text(dir.file("state.delivered")), "3 " + to_hex(links[2].hash));

  // The next finalization, a child of the delivered block, is delivered at height 4.
  auto next = chain.make(links[2].hash, 4);
  feed(again, finalizing(next));
  voter_pass(again.v());
  ASSERT_EQ(again.host.apply_args.size(), 1u);
  EXPECT_EQ(again.host.apply_args[0].height, 4u);
}

TEST(Delivery, SyncRepliesAreAppliedOnlyWhenLinkedAndProven) {
  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 3);
  auto blocks = [&](std::initializer_list<size_t> idx) {
    std::vector<Block> out;
    for (size_t i : idx) out.push_back(links[i].proposal.block);
    return out;
  };
  Certificate weak = links[2].certificate;
  weak.finals.pop_back();  // two of four: no quorum
  struct Case {
    const char* name;
    SyncReplyEvent reply;
    bool applied;
  } cases[] = {
      {"linked and proven", {blocks({0, 1, 2}), links[2].certificate}, true},
      {"first block does not follow the delivered one", {blocks({1, 2}), links[2].certificate}, false},
      {"a gap inside", {blocks({0, 2}), links[2].certificate}, false},
      {"no certificate", {blocks({0, 1, 2}), std::nullopt}, false},
      {"certificate of another block", {blocks({0, 1, 2}), links[1].certificate}, false},
      {"certificate without a quorum", {blocks({0, 1, 2}), weak}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    VoterRig rig(0, dir.file("state"));
    rig.delivery().next_sync_ms = 12345;
    rig.push(c.reply);
    voter_pass(rig.v());
    if (!c.applied) {
      EXPECT_EQ(rig.host.count(Op::apply_block), 0u);
      EXPECT_FALSE(rig.delivery().sync_more);
      continue;
    }
    ASSERT_EQ(rig.host.apply_args.size(), 3u);
    EXPECT_FALSE(rig.host.apply_args[0].block.certificate);
    EXPECT_FALSE(rig.host.apply_args[1].block.certificate);
    EXPECT_EQ(rig.host.apply_args[2].block.certificate, links[2].certificate);
    EXPECT_EQ(read_text(dir.file("state.delivered")), "3 " + to_hex(links[2].hash));
    // It asks again at once, rotation or not: for the 8 heights from the delivered one, each of the
    // next voter in turn.
    EXPECT_FALSE(rig.delivery().sync_more);
    const auto height = [](uint8_t h) { return Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, h}; };
    EXPECT_EQ(rig.queues[1]->bodies(FrameType::SyncRequest), (std::vector<Bytes>{height(3), height(6), height(9)}));
    EXPECT_EQ(rig.queues[2]->bodies(FrameType::SyncRequest), (std::vector<Bytes>{height(4), height(7), height(10)}));
    EXPECT_EQ(rig.queues[3]->bodies(FrameType::SyncRequest), (std::vector<Bytes>{height(5), height(8)}));
    // The same reply again: its first block is delivered already.
    rig.push(c.reply);
    voter_pass(rig.v());
    EXPECT_EQ(rig.host.count(Op::apply_block), 3u);
  }
}

// Replies to the requests out at once arrive in any order: those ahead are kept (within 16) and
// applied as soon as the ones before them are; a reply without a certificate (a run whose
// certified block did not fit a frame) is applied once the next one proves it, and is kept once.
TEST(Delivery, SyncRepliesAheadAreKeptUntilTheyLink) {
  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 18);
  const auto reply = [&](size_t i) {
    return SyncReplyEvent{{links[i].proposal.block}, i == 5 ? std::nullopt : std::optional(links[i].certificate)};
  };
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  SyncReplyEvent misproven = reply(9);
  misproven.certificate = links[8].certificate;
  rig.push(misproven);
  rig.push(reply(5));  // the same run again takes no second place
  rig.push(reply(5));
  for (size_t i = 1; i <= 17; ++i) rig.push(reply(i));  // the 17th ahead finds no room
  voter_pass(rig.v());
  EXPECT_EQ(rig.host.count(Op::apply_block), 0u);
  EXPECT_EQ(rig.delivery().sync_kept.size(), kSyncKeptReplies);
  rig.push(reply(0));
  voter_pass(rig.v());
  ASSERT_EQ(rig.host.apply_args.size(), 17u);
  for (size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(rig.host.apply_args[i].height, i + 1);
    EXPECT_EQ(rig.host.apply_args[i].block.block, links[i].proposal.block);
    EXPECT_EQ(rig.host.apply_args[i].block.certificate, reply(i).certificate) << i;
  }
  EXPECT_TRUE(rig.delivery().sync_kept.empty());
  EXPECT_EQ(rig.delivery().sync_kept_bytes, 0u);
  EXPECT_EQ(read_text(dir.file("state.delivered")), "17 " + to_hex(links[16].hash));
}

TEST(Delivery, SyncRequestsAskOneVoterAtATimeOnlyWithRotation) {
  TempDir plain_dir;
  VoterRig plain(0, plain_dir.file("state"));
  plain.engine().beyond_schedule = true;
  voter_pass(plain.v());
  for (uint16_t v : {1, 2, 3}) EXPECT_TRUE(sent(plain, v, FrameType::SyncRequest).empty());
  EXPECT_FALSE(plain.engine().beyond_schedule) << "read and cleared on every pass";

  TempDir dir;
  testing::RigOptions options;
  options.rotation = RotationParams{10, 4};
  VoterRig rig(0, dir.file("state"), options);
  rig.delivery().delivered_height = 7;
  rig.engine().beyond_schedule = true;
  voter_pass(rig.v());
  Bytes body{0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(sent(rig, 1, FrameType::SyncRequest), std::vector<Bytes>{body});
  rig.engine().beyond_schedule = true;
  rig.clock->advance(299);
  voter_pass(rig.v());
  EXPECT_EQ(sent(rig, 2, FrameType::SyncRequest).size(), 0u) << "at most one request per 300 ms";
  rig.engine().beyond_schedule = true;
  rig.clock->advance(1);
  voter_pass(rig.v());
  EXPECT_EQ(sent(rig, 2, FrameType::SyncRequest).size(), 1u) << "then the next voter";
}

TEST(Delivery, AnsweringSyncRequestsEndsAtTheFirstCertifiedBlock) {
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 3);
  for (size_t i = 0; i < 3; ++i)
    rig.host.chain.push_back({links[i].proposal.block, i == 1 ? std::optional(links[i].certificate) : std::nullopt});
  rig.host.blocks_after_args.clear();  // the start's read of the stored blocks (none then)
  rig.push(SyncRequestEvent{2, 0});
  rig.push(SyncRequestEvent{3, 3});  // nothing above 3: no reply
  voter_pass(rig.v());
  EXPECT_EQ(rig.host.blocks_after_args[0], (std::pair<uint64_t, uint64_t>{0, 256}));
  std::vector<StoredBlock> expected(rig.host.chain.begin(), rig.host.chain.begin() + 2);
  EXPECT_EQ(sent(rig, 2, FrameType::SyncReply), std::vector<Bytes>{encode_sync_reply(expected)});
  EXPECT_TRUE(sent(rig, 3, FrameType::SyncReply).empty());
}

// A sync answer reads blocks up to 8 MiB of transactions (and the block that crosses it), cuts a
// list a frame cannot carry, and reads nothing for a requester whose queue holds 16 MiB.
TEST(Delivery, SyncAnswersAreBoundedPerReplyAndPerPeer) {
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  const auto block = [](uint64_t iteration, bool certified) {
    Block b;
    b.iteration = iteration;
    b.txs = {Bytes(3u << 20, static_cast<uint8_t>(iteration))};
    return StoredBlock{b, certified ? std::optional(Certificate{iteration, {}, {}}) : std::nullopt};
  };
  // Heights 1 to 5, 3 MiB each; 2 and 5 certified.
  for (uint64_t i = 1; i <= 5; ++i) rig.host.chain.push_back(block(i, i == 2 || i == 5));
  rig.host.blocks_after_args.clear();  // the start's read of the stored blocks (none then)
  rig.host.blocks_after_bytes.clear();
  rig.push(SyncRequestEvent{1, 0});  // 1 and 2: 6 MiB, one frame
  rig.push(SyncRequestEvent{2, 2});  // 3 to 5: 9 MiB, more than a frame holds: 3 and 4 go
  rig.queues[3]->waiting_bytes = kSyncAnswerQueuedBytes;
  rig.push(SyncRequestEvent{3, 0});
  voter_pass(rig.v());
  ASSERT_EQ(rig.host.blocks_after_args.size(), 2u) << "voter 3's queue is full: nothing is read for it";
  EXPECT_EQ(rig.host.blocks_after_bytes, (std::vector<uint64_t>{MAX_FRAME_LEN, MAX_FRAME_LEN}));
  std::vector<StoredBlock> expected(rig.host.chain.begin(), rig.host.chain.begin() + 2);
  EXPECT_EQ(sent(rig, 1, FrameType::SyncReply), std::vector<Bytes>{encode_sync_reply(expected)});
  const std::vector<StoredBlock> run(rig.host.chain.begin() + 2, rig.host.chain.begin() + 4);
  EXPECT_EQ(sent(rig, 2, FrameType::SyncReply), std::vector<Bytes>{encode_sync_reply(run)})
      << "a list past a frame is cut to the blocks that fit";
  EXPECT_TRUE(sent(rig, 3, FrameType::SyncReply).empty());

  rig.queues[3]->waiting_bytes = kSyncAnswerQueuedBytes - 1;
  rig.push(SyncRequestEvent{3, 0});
  voter_pass(rig.v());
  EXPECT_EQ(sent(rig, 3, FrameType::SyncReply), std::vector<Bytes>{encode_sync_reply(expected)});
}

TEST(Delivery, CheckpointsOfDeliveredHeights) {
  TempDir dir;
  VoterRig rig(0, dir.file("state"));
  const Hash32 r1 = testing::filled(0x11), r2 = testing::filled(0x22), r3 = testing::filled(0x33);
  rig.host.on_checkpoint_roots = [&](uint64_t h) {
    if (h == 1) return CheckpointRoots::ready({r1, r2, r3});
    if (h == 2) return CheckpointRoots::not_yet();
    return CheckpointRoots::disabled();
  };
  ChainBuilder chain;
  auto links = chain.chain(kZeroHash, 1, 3);
  for (const auto& l : links) feed(rig, finalizing(l));
  voter_pass(rig.v());
  ASSERT_EQ(rig.host.checkpoints.size(), 1u);
  const auto& [voter, record] = rig.host.checkpoints[0];
  EXPECT_EQ(voter, 0);
  const CheckpointRootList roots{links[0].hash, r1, r2, r3};
  EXPECT_EQ(record,
            encode_checkpoint(1, roots, 0, sign_checkpoint(testing::voter_key(0), testing::kTestChain, 1, roots)));
  for (uint16_t v : {1, 2, 3})
    EXPECT_EQ(sent(rig, v, FrameType::Checkpoint), std::vector<Bytes>{Bytes(record.begin(), record.end())});
  EXPECT_EQ(rig.delivery().checkpoint_pending, (std::vector<std::pair<uint64_t, Hash32>>{{2, links[1].hash}}))
      << "not yet: kept; disabled: dropped";
  voter_pass(rig.v());
  EXPECT_EQ(rig.host.roots_args, (std::vector<uint64_t>{1, 2, 3, 2})) << "asked again on the next pass";

  // Received records: another voter's valid one is stored; our own, a forged one and an unknown
  // voter's are not.
  auto record_of = [&](uint16_t v, const SigningKey& key) {
    return encode_checkpoint(5, roots, v, sign_checkpoint(key, testing::kTestChain, 5, roots));
  };
  rig.push(CheckpointEvent{record_of(2, testing::voter_key(2))});
  rig.push(CheckpointEvent{record_of(0, testing::voter_key(0))});
  rig.push(CheckpointEvent{record_of(3, testing::voter_key(2))});
  rig.push(CheckpointEvent{record_of(9, testing::voter_key(9))});
  voter_pass(rig.v());
  ASSERT_EQ(rig.host.checkpoints.size(), 2u);
  EXPECT_EQ(rig.host.checkpoints[1].first, 2);
}

}  // namespace
}  // namespace pb
