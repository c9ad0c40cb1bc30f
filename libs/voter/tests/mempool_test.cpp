/*
 * Checks the functions that work on a Mempool: admission, offers, claims, delivery and recheck.
 * The hand-written tests drive a pool against a FakeHost and look at both the pool's contents and
 * the host calls recorded, because whether the host is asked at all is part of the rules. The
 * random test feeds the same operations to a Mempool and to a ReferencePool, each with its own
 * host, and compares the two after each step. The last test covers the FakeHost itself, whose
 * records the other tests rely on.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include "common/hash.hpp"
#include "voter/frames.hpp"
#include "voter/mempool.hpp"
#include "voter/testing/fake_host.hpp"

namespace pb {
namespace {

using testing::FakeHost;
using Op = FakeHost::Op;

// Different numbers give different bytes and so different ids. tx(-1) is "tx -1", which can't
// collide with a transaction counted up from 0.
SharedTx tx(int n) { return SharedTx(to_bytes(std::string_view(fmt::format("tx {}", n)))); }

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
    // ASSERT_TRUE returns from this helper alone, so after a failure the calling test runs on with
    // fewer transactions than it asked for.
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
  EXPECT_EQ(pool.size(), 20000u);

  // A second pool with its own host, so that its check_tx count starts at zero and the three
  // attempts below can be counted exactly.
  Mempool small;
  FakeHost h;
  ASSERT_TRUE(mempool_admit(small, h, tx(1), 10));
  ASSERT_TRUE(mempool_admit(small, h, tx(2), 11));
  EXPECT_FALSE(mempool_admit(small, h, tx(1), 12)) << "queued already";
  EXPECT_EQ(h.count(Op::check_tx), 3u) << "the host is asked before the duplicate test";
  EXPECT_EQ(small.queued_ids().front(), blake3(*tx(1)));
  EXPECT_EQ(small.first_seen(blake3(*tx(1))), 10u) << "the first admission keeps its place and time";
  h.on_check_tx = [](ByteView) { return false; };
  EXPECT_FALSE(mempool_admit(small, h, tx(3), 13));
  EXPECT_EQ(small.size(), 2u);
}

// Transactions of the largest size reach the byte bound long before the count: the last one that
// fits is admitted, the next is refused without asking the host (like at the count bound), and
// every way out of the pool gives its bytes back.
TEST(MempoolBytes, LargeTransactionsStopAtTheByteBound) {
  // Low byte as filler, high byte in front: one byte could tell just 256 transactions apart and
  // more than 800 are needed. For example 1 is all 0x01 with a leading 0x00, while 257 is all 0x01
  // throughout.
  const auto big = [](int n) {
    Bytes b(MAX_TX_LEN, static_cast<uint8_t>(n));
    b[0] = static_cast<uint8_t>(n >> 8);
    return SharedTx(std::move(b));
  };
  // The byte bound charges each transaction its length plus a fixed overhead, so the sums here
  // must include both.
  const size_t each = MAX_TX_LEN + kHeldTxOverhead;
  const size_t fit = kMempoolBytes / each;  // 816 of them
  Mempool pool;
  FakeHost host;
  for (size_t i = 0; i < fit; ++i) ASSERT_TRUE(mempool_admit(pool, host, big(int(i)), 1)) << i;
  EXPECT_EQ(pool.bytes(), fit * each);
  EXPECT_FALSE(mempool_admit(pool, host, big(int(fit)), 1));
  EXPECT_EQ(host.count(Op::check_tx), fit) << "a pool full in bytes does not ask the host";
  // What is left still takes a transaction that fits it exactly.
  const size_t room = kMempoolBytes - pool.bytes();
  // Guards the unsigned subtraction on the next line, which would wrap to a huge length if less
  // than the overhead were left.
  ASSERT_GE(room, kHeldTxOverhead);
  ASSERT_TRUE(mempool_admit(pool, host, SharedTx(Bytes(room - kHeldTxOverhead, 0xEE)), 1));
  EXPECT_EQ(pool.bytes(), kMempoolBytes);
  EXPECT_FALSE(mempool_admit(pool, host, SharedTx(Bytes{}), 1)) << "not even an empty one past the bound";

  // Delivery, then a recheck, free their bytes; a full pool admits again.
  mempool_remove_delivered(pool, block_of(1, {big(0), big(1)}));
  EXPECT_EQ(pool.bytes(), kMempoolBytes - 2 * each);
  // Two places were freed and this takes one of them. It is the same transaction that was refused
  // above, so a refusal leaves nothing behind that blocks a later try.
  EXPECT_TRUE(mempool_admit(pool, host, big(int(fit)), 1));
  host.on_check_tx = [](ByteView) { return false; };
  mempool_recheck(pool, host);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);
}

// An offer is due once the oldest candidate has waited for the gather time or once there are 1,000
// candidates. The host is asked in either case, with an empty list when the offer is not due.
TEST_F(MempoolTest, OffersWaitForTheGatherTimeOrAThousandCandidates) {
  host.on_select_txs = [](std::span<const SharedTx> c) {
    if (c.empty()) return std::vector<SharedTx>{tx(-1)};  // marks the answer to an empty offer
    return std::vector<SharedTx>(c.begin(), c.begin() + std::min<size_t>(c.size(), 3000));
  };
  // One short of the count that makes an offer immediate, so the gather time of 50 decides alone:
  // at 1049 the age is 49 and nothing is offered, at 1050 it is 50 and all 999 are.
  admit(0, 999, 1000);
  auto none = mempool_offer(pool, host, 50, 1049);
  EXPECT_TRUE(last_offer().empty());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(*none[0], *tx(-1)) << "the host's answer to an empty offer is the new proposable list";

  auto all = mempool_offer(pool, host, 50, 1050);
  ASSERT_EQ(all.size(), 999u);
  EXPECT_EQ(*all.front(), *tx(0));
  EXPECT_EQ(*all.back(), *tx(998));
  EXPECT_EQ(all[5], *pool.find(blake3(*tx(5)))) << "offers share the bytes, never copy them";

  Mempool fresh;
  FakeHost h;
  // Admission and offer share the time 5000, so the age is 0 and the count alone makes this offer
  // due.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(mempool_admit(fresh, h, tx(i), 5000));
  EXPECT_EQ(mempool_offer(fresh, h, 50, 5000).size(), 1000u) << "a 1,000th candidate makes the offer immediate";
  EXPECT_EQ(h.count(Op::select_txs), 1u);
}

TEST_F(MempoolTest, GatherZeroAndTheOldestByTimeNotByPlace) {
  // With a gather time of 0 an age of 0 is enough, so a transaction can be offered at the very
  // time it arrived.
  admit(0, 1, 700);
  EXPECT_EQ(mempool_offer(pool, host, 0, 700).size(), 1u);
  // The wall clock stepped back: the second arrival is the oldest.
  admit(1, 1, 600);
  // Arrival times are now 700 and 600. At 749 the older is 149 old, at 750 it is 150 and the offer
  // is due. Going by the front of the queue (700) would give an age of 50 at 750 and still hold
  // the offer back.
  EXPECT_TRUE(mempool_offer(pool, host, 150, 749).empty());
  EXPECT_EQ(mempool_offer(pool, host, 150, 750).size(), 2u);
  // 100 - 600 in unsigned arithmetic would wrap to a huge age, so the clock has to be compared
  // with the arrival before the two are subtracted.
  EXPECT_TRUE(mempool_offer(pool, host, 150, 100).empty()) << "a clock before the arrivals offers nothing";
}

TEST_F(MempoolTest, ClaimsHoldUntilABlockAtOrAboveTheirIterationIsDelivered) {
  admit(0, 3, 1);
  Proposal p{block_of(12, {tx(1)}), {}};
  note_in_flight(pool, p);
  EXPECT_EQ(mempool_offer(pool, host, 0, 10).size(), 3u) << "a claim of an iteration not reached yet";
  // The result tells whether a queued transaction became claimed by this call. Reaching 11 touches
  // no claim, and the repeated call for 12 below changes nothing either.
  EXPECT_FALSE(mempool_claim_through(pool, 11));
  EXPECT_TRUE(mempool_claim_through(pool, 12)) << "the voter reaches 12: the claim counts";
  EXPECT_FALSE(mempool_claim_through(pool, 12));
  auto offered = mempool_offer(pool, host, 0, 10);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(*offered[0], *tx(0));
  EXPECT_EQ(*offered[1], *tx(2));

  mempool_remove_delivered(pool, block_of(11, {}));
  EXPECT_EQ(mempool_offer(pool, host, 0, 10).size(), 2u) << "iteration 11 is below the claim";
  // Removes tx 0 because it is in the block, and drops the claims up to iteration 12. That frees
  // tx 1, which never left the queue and so comes before tx 2 again.
  mempool_remove_delivered(pool, block_of(12, {tx(0)}));  // iteration 12 delivered without tx 1
  offered = mempool_offer(pool, host, 0, 10);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(*offered[0], *tx(1)) << "released and back in its place";
  EXPECT_EQ(*offered[1], *tx(2));
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(pool.in_flight().empty());

  // The floor is 12 after the delivery above, so both this claim at the floor and the next one at
  // 3 are ignored.
  note_in_flight(pool, Proposal{block_of(12, {tx(2)}), {}});
  note_in_flight(pool, Proposal{block_of(3, {tx(2)}), {}});
  EXPECT_TRUE(pool.in_flight().empty()) << "at or below the floor nothing is recorded";
  note_in_flight(pool, Proposal{block_of(13, {tx(2), tx(2)}), {}});
  note_in_flight(pool, Proposal{block_of(13, {tx(2)}), {}});
  EXPECT_EQ(pool.in_flight().at(13).size(), 3u) << "repeats are appended, not merged";
}

TEST_F(MempoolTest, DeliveryOfForeignTransactionsMovesOnlyTheFloor) {
  admit(0, 2, 1);
  note_in_flight(pool, Proposal{block_of(20, {tx(9)}), {}});
  note_in_flight(pool, Proposal{block_of(30, {tx(9)}), {}});
  // Neither transaction of the block is queued, so the pool keeps its size. The floor rises to 25,
  // which drops the claim of iteration 20 and leaves the one of 30.
  mempool_remove_delivered(pool, block_of(25, {tx(7), tx(8)}));
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.delivered_floor(), 25u);
  EXPECT_EQ(pool.in_flight().size(), 1u);
  EXPECT_TRUE(pool.in_flight().contains(30));
  // A block below the floor still takes its transactions out of the queue, although the floor
  // stays where it is.
  mempool_remove_delivered(pool, block_of(4, {tx(0)}));
  EXPECT_EQ(pool.delivered_floor(), 25u) << "the floor never falls";
  EXPECT_EQ(pool.queued_ids(), std::vector<Hash32>{blake3(*tx(1))});
}

TEST_F(MempoolTest, RecheckAsksOncePerTransactionInQueueOrder) {
  admit(0, 6, 1);
  note_in_flight(pool, Proposal{block_of(5, {tx(0)}), {}});
  // Forgets the six calls made by the admissions, so that what is recorded next comes from the
  // recheck alone.
  host.check_tx_args.clear();
  host.on_check_tx = [](ByteView t) { return (t.back() - '0') % 2 == 0; };  // keeps "tx 0", "tx 2", "tx 4"
  mempool_recheck(pool, host);
  ASSERT_EQ(host.check_tx_args.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(host.check_tx_args[i], *tx(i));
  EXPECT_EQ(pool.queued_ids(), (std::vector<Hash32>{blake3(*tx(0)), blake3(*tx(2)), blake3(*tx(4))}));
  EXPECT_FALSE(pool.first_seen(blake3(*tx(1))));
  EXPECT_FALSE(mempool_recheck_one(pool, host, blake3(*tx(1)))) << "no longer queued";

  host.on_check_tx = [](ByteView) { return false; };
  mempool_recheck(pool, host);
  EXPECT_TRUE(pool.empty());
  EXPECT_TRUE(pool.queued_ids().empty());
  EXPECT_EQ(pool.in_flight().size(), 1u) << "claims are left as they were";
}

// The pool as the rules state it, rebuilt in full where the real one keeps counts and gaps: every
// offer collects the claimed set from in_flight again and every forgetting re-filters the queue.
struct ReferencePool {
  // Ids in order of arrival. Between calls the queue, tx_by_id and first_seen hold the same ids;
  // tx_by_id is the one changed first and prune() brings the other two into line.
  std::deque<Hash32> queue;
  std::map<Hash32, SharedTx> tx_by_id;
  std::map<Hash32, uint64_t> first_seen;
  // Claims by iteration, as they were noted: a list may repeat ids and may name transactions that
  // are not in the pool. The keys are all above floor.
  std::map<uint64_t, std::vector<Hash32>> in_flight;
  uint64_t floor = 0;
  // Claims of iterations up to and including this one keep their transactions out of offers; later
  // ones are recorded but have no effect yet.
  uint64_t claims_through = 0;

  void prune() {
    std::erase_if(queue, [&](const Hash32& id) { return !tx_by_id.contains(id); });
    std::erase_if(first_seen, [&](const auto& e) { return !tx_by_id.contains(e.first); });
  }
  bool admit(EngineHost& host, const SharedTx& tx, uint64_t now) {
    // The order matters for the recorded host calls: a full queue returns before the host is
    // asked, while a duplicate is found only afterwards. The byte bound is not modelled, as 5,000
    // tiny transactions don't come near it.
    if (queue.size() >= kMempoolLimit || !host.check_tx(tx)) return false;
    // emplace leaves an existing entry alone, so a duplicate changes neither the queue nor the
    // time first seen.
    if (!tx_by_id.emplace(tx.id(), tx).second) return false;
    queue.push_back(tx.id());
    first_seen[tx.id()] = now;
    return true;
  }
  std::set<Hash32> claimed() const {
    std::set<Hash32> out;
    for (const auto& [it, ids] : in_flight)
      if (it <= claims_through) out.insert(ids.begin(), ids.end());
    return out;
  }
  // True when a queued id became claimed.
  bool claim_through(uint64_t iteration) {
    if (iteration <= claims_through) return false;
    const auto before = claimed();
    claims_through = iteration;
    const auto after = claimed();
    // Claims may name transactions that aren't here, so the result goes by queued ids that are in
    // the new set and were not in the old one.
    for (const auto& id : queue)
      if (after.contains(id) && !before.contains(id)) return true;
    return false;
  }
  std::vector<SharedTx> offer(EngineHost& host, uint64_t gather, uint64_t now) const {
    const auto taken = claimed();
    std::vector<SharedTx> candidates;
    for (const auto& id : queue)
      if (!taken.contains(id)) candidates.push_back(tx_by_id.at(id));
    bool due = candidates.size() >= kOfferCount;
    if (!due && !candidates.empty()) {
      uint64_t oldest = UINT64_MAX;
      for (const auto& c : candidates) oldest = std::min(oldest, first_seen.at(c.id()));
      due = now >= oldest && now - oldest >= gather;
    }
    if (!due) candidates.clear();
    return host.select_txs(candidates);
  }
  void note(uint64_t iteration, const std::vector<Hash32>& ids) {
    if (iteration <= floor) return;
    // This creates the iteration's entry even when ids is empty. The random test compares the
    // whole map, so the real pool must do the same.
    auto& list = in_flight[iteration];
    list.insert(list.end(), ids.begin(), ids.end());
  }
  void remove_delivered(uint64_t iteration, const std::vector<Hash32>& ids) {
    for (const auto& id : ids) tx_by_id.erase(id);
    prune();
    floor = std::max(floor, iteration);
    // upper_bound gives the first iteration above the floor, so a claim at the floor itself goes
    // too. With a floor of 25 and claims at 20 and 30, only 20 is erased.
    in_flight.erase(in_flight.begin(), in_flight.upper_bound(floor));
  }
  void recheck(EngineHost& host) {
    // The predicate asks the host once for each queued id, claimed or not, and removes a refused
    // one from tx_by_id on the spot; prune() then clears its first_seen entry.
    std::erase_if(queue, [&](const Hash32& id) {
      if (host.check_tx(tx_by_id.at(id))) return false;
      tx_by_id.erase(id);
      return true;
    });
    prune();
  }
};

std::vector<Hash32> ids_of(const std::vector<SharedTx>& txs) {
  std::vector<Hash32> out;
  for (const auto& t : txs) out.push_back(t.id());
  return out;
}

// Random admissions, offers, claims, deliveries and rechecks, enough to cut the queue's front and to
// close gaps in its middle many times, give the same host calls, offers and contents as the rules'
// own rebuild-everything form.
TEST(MempoolBookkeeping, MatchesTheRulesRebuiltInFull) {
  // The fixed seed makes a failing step come up again on the next run with the same standard
  // library.
  std::mt19937_64 rng(20240611);
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest value.
  auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  std::vector<SharedTx> universe;
  for (int i = 0; i < 5000; ++i) universe.push_back(tx(i));

  Mempool pool;
  ReferencePool ref;
  FakeHost host, ref_host;
  uint64_t refuse_below = 0;  // the hosts refuse ids whose first byte is below this
  for (FakeHost* h : {&host, &ref_host}) h->on_check_tx = [&](ByteView t) { return tx_id(t)[0] >= refuse_below; };
  // Compares what both hosts were asked since the last call and then clears the records, so a
  // mismatch belongs to the step in which it shows up.
  auto host_calls_match = [&] {
    ASSERT_EQ(host.check_tx_args, ref_host.check_tx_args);
    ASSERT_EQ(host.select_args.size(), ref_host.select_args.size());
    for (size_t i = 0; i < host.select_args.size(); ++i)
      ASSERT_EQ(ids_of(host.select_args[i]), ids_of(ref_host.select_args[i]));
    for (FakeHost* h : {&host, &ref_host}) {
      h->check_tx_args.clear();
      h->select_args.clear();
    }
  };
  // Some of the queue at random places, some of anything: claims and blocks name both.
  auto some_ids = [&](uint64_t n) {
    std::vector<Hash32> out;
    for (uint64_t i = 0; i < n; ++i) {
      // Three draws in four name a queued transaction. The test for an empty queue comes first
      // because below(0) must not be called.
      if (!ref.queue.empty() && below(4) != 0)
        out.push_back(ref.queue[below(ref.queue.size())]);
      else
        out.push_back(universe[below(universe.size())].id());
    }
    return out;
  };

  uint64_t now = 1000;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    now += below(5);
    const uint64_t op = below(100);
    if (op < 45) {
      for (uint64_t n = below(80); n > 0; --n) {
        const SharedTx& t = universe[below(universe.size())];
        ASSERT_EQ(mempool_admit(pool, host, t, now), ref.admit(ref_host, t, now));
      }
    } else if (op < 60) {
      // Time advances by at most 4 a step, so gather times of 0 to 59 give both offers that are
      // due and offers that are not.
      const uint64_t gather = below(60);
      ASSERT_EQ(ids_of(mempool_offer(pool, host, gather, now)), ids_of(ref.offer(ref_host, gather, now)));
    } else if (op < 70) {
      // An offset of 0 lands on the floor, where the claim must be ignored; the draws for
      // claims_through and delivery below include their own boundary in the same way.
      const uint64_t iteration = ref.floor + below(12);
      const auto ids = some_ids(below(150));
      note_in_flight(pool, iteration, ids);
      ref.note(iteration, ids);
    } else if (op < 75) {
      const uint64_t iteration = ref.claims_through + below(6);
      ASSERT_EQ(mempool_claim_through(pool, iteration), ref.claim_through(iteration));
    } else if (op < 90) {
      const uint64_t iteration = ref.floor + below(8);
      const auto ids = some_ids(below(400));
      mempool_remove_delivered(pool, iteration, ids);
      ref.remove_delivered(iteration, ids);
    } else if (op < 95) {
      // Nine rechecks in ten refuse nothing; the tenth refuses ids whose first byte is below a
      // bound of at most 39. The value stays in force for admissions until a later step sets it
      // again.
      refuse_below = below(10) == 0 ? below(40) : 0;
      mempool_recheck(pool, host);
      ref.recheck(ref_host);
    } else {
      const Hash32 id = some_ids(1)[0];
      refuse_below = below(2) * 128;
      // The && asks the reference host only about a queued id. As the calls are compared below,
      // mempool_recheck_one must not ask about an unknown one either.
      const bool kept = ref.tx_by_id.contains(id) && ref_host.check_tx(ref.tx_by_id.at(id));
      if (ref.tx_by_id.contains(id) && !kept) {
        ref.tx_by_id.erase(id);
        ref.prune();
      }
      ASSERT_EQ(mempool_recheck_one(pool, host, id), kept);
    }
    // An ASSERT inside the lambda ends just the lambda; this wrapper turns its failure into the
    // end of the test.
    ASSERT_NO_FATAL_FAILURE(host_calls_match());
    ASSERT_EQ(pool.size(), ref.queue.size());
    // The full comparison walks all 5,000 transactions, so it runs on every 20th step; calls and
    // size are checked on each.
    if (step % 20 != 0) continue;
    ASSERT_EQ(pool.queued_ids(), std::vector<Hash32>(ref.queue.begin(), ref.queue.end()));
    ASSERT_EQ(pool.in_flight(), ref.in_flight);
    ASSERT_EQ(pool.delivered_floor(), ref.floor);
    const auto claimed = ref.claimed();
    for (const auto& t : universe) {
      // The whole universe is asked, not just the queue, so claims on transactions the pool
      // doesn't hold must be reported as well.
      ASSERT_EQ(pool.claimed(t.id()), claimed.contains(t.id()));
      ASSERT_EQ(pool.first_seen(t.id()),
                ref.first_seen.contains(t.id()) ? std::optional(ref.first_seen[t.id()]) : std::nullopt);
    }
  }
}

TEST(FakeHostTest, RecordsCallsAndKeepsBlocksLikeAHost) {
  FakeHost host;
  Block b1 = block_of(1, {tx(1)}), b2 = block_of(2, {});
  host.apply_block(1, b1, std::nullopt);
  host.apply_block(2, b2, Certificate{2, {}, {}});
  host.apply_block(1, b2, std::nullopt);  // handed again after a restart: nothing happens
  ASSERT_EQ(host.chain.size(), 2u);
  EXPECT_EQ(host.chain[0].block, b1);
  // The repeated block is recorded as a call although the chain did not grow.
  EXPECT_EQ(host.apply_args.size(), 3u);
  // Asks for what follows block 1, so just the second block comes back, with the certificate it
  // was applied with.
  auto after = host.blocks_after(1, 256, UINT64_MAX);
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
