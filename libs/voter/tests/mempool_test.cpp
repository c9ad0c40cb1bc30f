#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "voter/mempool.hpp"
#include "voter/testing/fake_host.hpp"

namespace pb {
namespace {

using testing::FakeHost;
using Op = FakeHost::Op;

SharedTx tx(int n) { return std::make_shared<const Bytes>(to_bytes(std::string_view(fmt::format("tx {}", n)))); }

Block block_of(uint64_t iteration, std::vector<SharedTx> txs) {
  Block b;
  b.iteration = iteration;
  for (const auto& t : txs) b.txs.push_back(*t);
  return b;
}

class MempoolTest : public ::testing::Test {
 protected:
  // Admits txs n..n+count-1 at the given time.
  void admit(int first, int count, uint64_t now) {
    for (int i = first; i < first + count; ++i) ASSERT_TRUE(mempool_admit(pool, host, tx(i), now)) << i;
  }
  // What the last offer handed to select_txs, as tx numbers' bytes.
  const std::vector<SharedTx>& last_offer() { return host.select_args.back(); }

  Mempool pool;
  FakeHost host;
};

TEST_F(MempoolTest, AdmissionLimitAndDuplicates) {
  admit(0, 20000, 1);
  EXPECT_EQ(host.count(Op::check_tx), 20000u);
  EXPECT_FALSE(mempool_admit(pool, host, tx(20000), 1));
  EXPECT_EQ(host.count(Op::check_tx), 20000u) << "a full pool does not ask the host";
  EXPECT_EQ(pool.queue.size(), 20000u);

  Mempool small;
  FakeHost h;
  ASSERT_TRUE(mempool_admit(small, h, tx(1), 10));
  ASSERT_TRUE(mempool_admit(small, h, tx(2), 11));
  EXPECT_FALSE(mempool_admit(small, h, tx(1), 12)) << "queued already";
  EXPECT_EQ(h.count(Op::check_tx), 3u) << "the host is asked before the duplicate test";
  EXPECT_EQ(small.queue.front(), blake3(*tx(1)));
  EXPECT_EQ(small.first_seen.at(blake3(*tx(1))), 10u) << "the first admission keeps its place and time";
  h.on_check_tx = [](ByteView) { return false; };
  EXPECT_FALSE(mempool_admit(small, h, tx(3), 13));
  EXPECT_EQ(small.queue.size(), 2u);
}

TEST_F(MempoolTest, OffersWaitForTheGatherTimeOrAThousandCandidates) {
  host.on_select_txs = [](std::span<const SharedTx> c) {
    if (c.empty()) return std::vector<SharedTx>{tx(-1)};  // marks the answer to an empty offer
    return std::vector<SharedTx>(c.begin(), c.begin() + std::min<size_t>(c.size(), 3000));
  };
  admit(0, 999, 1000);
  auto none = mempool_offer(pool, host, 50, 1049);
  EXPECT_TRUE(last_offer().empty());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(*none[0], *tx(-1)) << "the host's answer to an empty offer is the new proposable list";

  auto all = mempool_offer(pool, host, 50, 1050);
  ASSERT_EQ(all.size(), 999u);
  EXPECT_EQ(*all.front(), *tx(0));
  EXPECT_EQ(*all.back(), *tx(998));
  EXPECT_EQ(all[5].get(), pool.tx_by_id.at(blake3(*tx(5))).get()) << "offers share the bytes, never copy them";

  Mempool fresh;
  FakeHost h;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(mempool_admit(fresh, h, tx(i), 5000));
  EXPECT_EQ(mempool_offer(fresh, h, 50, 5000).size(), 1000u) << "a 1,000th candidate makes the offer immediate";
  EXPECT_EQ(h.count(Op::select_txs), 1u);
}

TEST_F(MempoolTest, GatherZeroAndTheOldestByTimeNotByPlace) {
  admit(0, 1, 700);
  EXPECT_EQ(mempool_offer(pool, host, 0, 700).size(), 1u);
  // The wall clock stepped back: the second arrival is the oldest.
  admit(1, 1, 600);
  EXPECT_TRUE(mempool_offer(pool, host, 150, 749).empty());
  EXPECT_EQ(mempool_offer(pool, host, 150, 750).size(), 2u);
  EXPECT_TRUE(mempool_offer(pool, host, 150, 100).empty()) << "a clock before the arrivals offers nothing";
}

TEST_F(MempoolTest, ClaimsHoldUntilABlockAtOrAboveTheirIterationIsDelivered) {
  admit(0, 3, 1);
  Proposal p{block_of(12, {tx(1)}), {}};
  note_in_flight(pool, p);
  auto offered = mempool_offer(pool, host, 0, 10);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(*offered[0], *tx(0));
  EXPECT_EQ(*offered[1], *tx(2));

  mempool_remove_delivered(pool, block_of(11, {}));
  EXPECT_EQ(mempool_offer(pool, host, 0, 10).size(), 2u) << "iteration 11 is below the claim";
  mempool_remove_delivered(pool, block_of(12, {tx(0)}));  // iteration 12 delivered without tx 1
  offered = mempool_offer(pool, host, 0, 10);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(*offered[0], *tx(1)) << "released and back in its place";
  EXPECT_EQ(*offered[1], *tx(2));
  EXPECT_EQ(pool.first_seen.size(), 2u);
  EXPECT_TRUE(pool.in_flight.empty());

  note_in_flight(pool, Proposal{block_of(12, {tx(2)}), {}});
  note_in_flight(pool, Proposal{block_of(3, {tx(2)}), {}});
  EXPECT_TRUE(pool.in_flight.empty()) << "at or below the floor nothing is recorded";
  note_in_flight(pool, Proposal{block_of(13, {tx(2), tx(2)}), {}});
  note_in_flight(pool, Proposal{block_of(13, {tx(2)}), {}});
  EXPECT_EQ(pool.in_flight.at(13).size(), 3u) << "repeats are appended, not merged";
}

TEST_F(MempoolTest, DeliveryOfForeignTransactionsMovesOnlyTheFloor) {
  admit(0, 2, 1);
  note_in_flight(pool, Proposal{block_of(20, {tx(9)}), {}});
  note_in_flight(pool, Proposal{block_of(30, {tx(9)}), {}});
  mempool_remove_delivered(pool, block_of(25, {tx(7), tx(8)}));
  EXPECT_EQ(pool.queue.size(), 2u);
  EXPECT_EQ(pool.tx_by_id.size(), 2u);
  EXPECT_EQ(pool.delivered_floor, 25u);
  EXPECT_EQ(pool.in_flight.size(), 1u);
  EXPECT_TRUE(pool.in_flight.contains(30));
  mempool_remove_delivered(pool, block_of(4, {tx(0)}));
  EXPECT_EQ(pool.delivered_floor, 25u) << "the floor never falls";
  EXPECT_EQ(pool.queue.size(), 1u);
  EXPECT_EQ(pool.queue.front(), blake3(*tx(1)));
}

TEST_F(MempoolTest, RecheckAsksOncePerTransactionInQueueOrder) {
  admit(0, 6, 1);
  note_in_flight(pool, Proposal{block_of(5, {tx(0)}), {}});
  host.check_tx_args.clear();
  host.on_check_tx = [](ByteView t) { return (t.back() - '0') % 2 == 0; };  // keeps "tx 0", "tx 2", "tx 4"
  mempool_recheck(pool, host);
  ASSERT_EQ(host.check_tx_args.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(host.check_tx_args[i], *tx(i));
  ASSERT_EQ(pool.queue.size(), 3u);
  EXPECT_EQ(pool.queue[1], blake3(*tx(2)));
  EXPECT_EQ(pool.first_seen.size(), 3u);
  EXPECT_FALSE(mempool_recheck_one(pool, host, blake3(*tx(1)))) << "no longer queued";

  host.on_check_tx = [](ByteView) { return false; };
  mempool_recheck(pool, host);
  EXPECT_TRUE(pool.queue.empty());
  EXPECT_TRUE(pool.tx_by_id.empty());
  EXPECT_TRUE(pool.first_seen.empty());
  EXPECT_EQ(pool.in_flight.size(), 1u) << "claims are left as they were";
}

TEST(FakeHostTest, RecordsCallsAndKeepsBlocksLikeAHost) {
  FakeHost host;
  Block b1 = block_of(1, {tx(1)}), b2 = block_of(2, {});
  host.apply_block(1, b1, std::nullopt);
  host.apply_block(2, b2, Certificate{2, {}, {}});
  host.apply_block(1, b2, std::nullopt);  // handed again after a restart: nothing happens
  ASSERT_EQ(host.chain.size(), 2u);
  EXPECT_EQ(host.chain[0].block, b1);
  EXPECT_EQ(host.apply_args.size(), 3u);
  auto after = host.blocks_after(1, 256);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].certificate);
  EXPECT_EQ(host.checkpoint_roots(1), CheckpointRoots::disabled());
  EXPECT_FALSE(host.rotation_params());
  EXPECT_FALSE(host.committee_for_period(2));
  EXPECT_EQ(host.calls, (std::vector<Op>{Op::apply_block, Op::apply_block, Op::apply_block, Op::blocks_after,
                                         Op::checkpoint_roots, Op::rotation_params, Op::committee_for_period}));
}

}  // namespace
}  // namespace pb
