/*
 * Tests the transaction screen from single answers up to whole proposals. The helpers build signed
 * transfers and a screen for one network; the tests pass them to accepts for one transaction, to
 * select_txs and check_block_txs for lists, and finally through a BankHost, where the chain's own
 * cap applies. The signature cache is reached through a global accessor rather than through a
 * screen, so what one screen verified is visible to another, and one test depends on that order of
 * calls. The list tests compare against positions or a sequential pass, so a parallel screen has
 * to give the same answer as a plain loop.
 */
#include <gtest/gtest.h>

#include <random>

#include "admission_fixture.hpp"
#include "ledgerd/v1/signatures.hpp"

namespace pb::testing {
namespace {

// A failed create stops at PB_CHECK, so callers may dereference the result without testing it.
std::unique_ptr<TxFormatCheck> make_check(unsigned processors = 4, const Hash32& network = kBankNetwork) {
  auto check = TxFormatCheck::create(network, processors);
  PB_CHECK(check.has_value(), "format check");
  return std::move(*check);
}

// Order and count are kept, so index i names the same transaction in both lists.
std::vector<SharedTx> shared(const std::vector<Bytes>& txs) {
  std::vector<SharedTx> out;
  for (const Bytes& tx : txs) out.emplace_back(tx);
  return out;
}

// Distinct signed v1 transfers of A, one per sequence from `first`.
std::vector<Bytes> transfers(size_t n, uint64_t first = 0) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) out.push_back(v1_transfer(1, seed_key(0x55), 1, first + i));
  return out;
}

// The pool size is the processor count held between 1 and 8: 0 gives 1, 3 stays 3, 16 gives 8. The
// screens built below must show the same limits.
TEST(TxFormatCheck, PoolSize) {
  EXPECT_EQ(screen_pool_threads(0), 1u);
  EXPECT_EQ(screen_pool_threads(1), 1u);
  EXPECT_EQ(screen_pool_threads(3), 3u);
  EXPECT_EQ(screen_pool_threads(8), 8u);
  EXPECT_EQ(screen_pool_threads(16), 8u);
  EXPECT_EQ(make_check(0)->threads(), 1u);
  EXPECT_EQ(make_check(16)->threads(), 8u);
  // Without a processor count the result depends on the machine, so only the lower bound can be
  // checked.
  EXPECT_GE(TxFormatCheck::create(kBankNetwork).value()->threads(), 1u);
}

TEST(TxFormatCheck, AcceptsByKind) {
  AdmissionLedger l;
  l.chain.apply();
  const auto check = make_check();
  const Key32 to = seed_key(0x55);
  const struct {
    std::string name;
    Bytes tx;
    bool want;
  } cases[] = {
      {"v1", v1_transfer(1, to, 10, 0), true},
      // What needs the ledger is left to admission: an unfunded payer and any sequence pass.
      {"v1 unfunded payer", v1_transfer(9, to, 10, 777), true},
      {"v1 bad signature", with_bad_signature(v1_transfer(1, to, 10, 0)), false},
      {"v1 other network", v1_transfer(1, to, 10, 0, seed_key(0x02)), false},
      {"v1 one byte", Bytes{0x01}, false},
      {"SOL1", sol1(1, to, l.chain.hashes[1], 5), true},
      {"SOL1 unknown recent hash", sol1(1, to, seed_key(0x99), 5), true},
      {"SOL1 bad signature", with_bad_signature(sol1(1, to, l.chain.hashes[1], 5)), false},
      {"ZPC1 call", zpc1(signer_of(1), call_body(), 3, 499), true},
      {"ZPC1 deploy that would not load", zpc1(signer_of(1), ProgramDeploy{Bytes{1, 2}}, 0, 500), true},
      {"ZPC1 other network", zpc1(signer_of(1), call_body(), 0, 500, seed_key(0x02)), false},
      {"ZST1 open", zst1_open(l.bank(), 1), true},
      {"ZST1 garbage", Bytes{'Z', 'S', 'T', '1', 'n'}, false},
      {"empty", Bytes{}, false},
      {"unknown leading bytes", Bytes(200, 0x07), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check->accepts(c.tx), c.want);
  }
  // The same transfer signed for this chain passes; another network's screen refuses it.
  EXPECT_TRUE(check->accepts(v1_transfer(1, to, 10, 0)));
  EXPECT_FALSE(make_check(1, seed_key(0x02))->accepts(v1_transfer(1, to, 10, 0)));
}

// A queued transaction found in the signature cache is not decoded again, but the answer stays the
// full check's: bytes another network's screen verified are still refused here, and bytes that
// differ from the verified ones by the network or a signature are looked at afresh.
TEST(TxFormatCheck, AQueuedTransactionThatPassedBeforeGetsTheSameAnswer) {
  const Key32 other = seed_key(0x03);
  const auto here = make_check();
  const auto there = make_check(1, other);
  // The two transfers differ only in the network they are signed for. No other test here uses
  // amount 10 with sequence 31, so neither is in the cache beforehand because of them.
  const SharedTx elsewhere(v1_transfer(1, seed_key(0x55), 10, 31, other));
  const SharedTx ours(v1_transfer(1, seed_key(0x55), 10, 31));
  EXPECT_TRUE(there->accepts(elsewhere));
  // Without this the refusal on the next line would prove nothing about cached entries.
  EXPECT_TRUE(verified_tx_cache().contains(elsewhere.id()));
  EXPECT_FALSE(here->accepts(elsewhere));
  EXPECT_TRUE(here->accepts(ours));
  EXPECT_TRUE(here->accepts(ours)) << "from the cache";
  // The reverse direction: these bytes are cached by now, and the other network must still refuse
  // them.
  EXPECT_FALSE(there->accepts(ours));
  Bytes tampered = *ours;
  tampered.back() ^= 1;
  EXPECT_FALSE(here->accepts(SharedTx(tampered)));
  EXPECT_FALSE(here->accepts(SharedTx(Bytes{0x01})));
}

TEST(TxFormatCheck, SelectKeepsOrderAndStopsAtTheCap) {
  const auto check = make_check();
  EXPECT_TRUE(select_txs(*check, BLOCK_TX_CAP, {}).empty());

  const std::vector<SharedTx> valid = shared(transfers(40));
  const std::vector<SharedTx> first = select_txs(*check, 30, valid);
  ASSERT_EQ(first.size(), 30u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_TRUE(first[i] == valid[i]);

  // Ten refused among the first 40: the 30 kept reach up to the 40th candidate.
  std::vector<SharedTx> mixed = valid;
  // Indexes 0, 4, ... 36 are spoilt, ten in all, which leaves exactly 30 valid ones. The first
  // kept is therefore index 1 and the last index 39.
  for (size_t i = 0; i < 40; i += 4) mixed[i] = SharedTx(with_bad_signature(*valid[i]));
  mixed.push_back(SharedTx(Bytes{}));
  const std::vector<SharedTx> kept = select_txs(*check, 30, mixed);
  // Has to be an ASSERT: front and back on an empty vector would be undefined behaviour.
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_TRUE(kept.front() == mixed[1]);
  EXPECT_TRUE(kept.back() == mixed[39]);
}

TEST(TxFormatCheck, ProposalCaps) {
  // One valid transaction repeated: the cap is about the count, and repeats are verified once.
  const Bytes tx = v1_transfer(1, seed_key(0x55), 1, 0);
  const auto check = make_check();
  for (const bool short_blocks : {false, true}) {
    SCOPED_TRACE(short_blocks);
    TempDir dir;
    BankOptions o;
    o.short_blocks = short_blocks;
    auto bank = open_bank(dir.file("state.sqlite3"), o);
    auto check_ptr = std::shared_ptr<const TxFormatCheck>(make_check());
    // The printer discards its text but must be given, because the host dies without one.
    BankHost host(bank, committed_height(*bank), admission_screen_slots(bank, check_ptr), [](std::string_view) {});
    // Repeats the choice made by Bank::block_tx_cap: 3,000, or 32,768 with short blocks.
    const size_t cap = short_blocks ? LARGE_BLOCK_TX_CAP : BLOCK_TX_CAP;
    EXPECT_TRUE(host.check_block_txs(std::vector<Bytes>(cap, tx)));
    EXPECT_FALSE(host.check_block_txs(std::vector<Bytes>(cap + 1, tx)));
    // Selecting from too many candidates trims the five extra, whereas a proposed block that is
    // over the cap by one is refused whole.
    const std::vector<SharedTx> candidates(cap + 5, SharedTx(tx));
    EXPECT_EQ(host.select_txs(candidates).size(), cap);
    EXPECT_TRUE(host.check_block_txs({}));
  }
}

// A refusal in the last position shows that the final transaction is really looked at, both one
// below the threshold and exactly at it.
TEST(TxFormatCheck, LastTransactionRefusedAtAndBelowTheParallelThreshold) {
  const auto check = make_check(8);
  const std::vector<Bytes> valid = transfers(PARALLEL_SCREEN_THRESHOLD);
  for (const size_t n : {PARALLEL_SCREEN_THRESHOLD - 1, PARALLEL_SCREEN_THRESHOLD}) {
    SCOPED_TRACE(n);
    std::vector<Bytes> txs(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_TRUE(check_block_txs(*check, BLOCK_TX_CAP, txs));
    // The list is built before the first pass, so the bad signature is made from the valid last
    // transaction, not from one already replaced.
    for (const Bytes& bad : {with_bad_signature(txs.back()), Bytes{}, Bytes{0x01}}) {
      txs.back() = bad;
      EXPECT_FALSE(check_block_txs(*check, BLOCK_TX_CAP, txs));
    }
  }
}

TEST(TxFormatCheck, ParallelAnswerEqualsSequential) {
  AdmissionLedger l;
  l.chain.apply();
  const Key32 to = seed_key(0x55);
  // Indexes 0 to 23 are v1 transfers; the SOL1 transaction lands at 24 and the ZPC1 call at 25.
  // The bad list relies on this when it spoils good[0] and good[24].
  std::vector<Bytes> good = transfers(24, 100);
  good.push_back(sol1(2, to, l.chain.hashes[1], 3));
  good.push_back(zpc1(signer_of(2), call_body(), 0, 500));
  std::vector<Bytes> bad = {Bytes{},
                            Bytes{0x01},
                            Bytes(9, 0x02),
                            with_bad_signature(good[0]),
                            with_bad_signature(good[24]),
                            Bytes{'Z', 'S', 'T', '1'}};
  // The fixed seed repeats the same mixes on every run. The generator carries on across thread
  // counts, so each count gets mixes of its own.
  std::mt19937_64 rng(29);
  for (const unsigned threads : {1u, 3u, 8u}) {
    const auto check = make_check(threads);
    for (int round = 0; round < 12; ++round) {
      // At least the threshold and at most 399 above it, so no round falls below the parallel
      // size.
      const size_t n = PARALLEL_SCREEN_THRESHOLD + rng() % 400;
      // Half the mixes are all valid, the others carry a few refused ones anywhere.
      const bool with_bad = round % 2 == 1;
      std::vector<Bytes> txs;
      for (size_t i = 0; i < n; ++i) {
        // About 2 in 100 are bad, so a round may by chance hold none. That is why the expected
        // answer is computed below instead of assumed.
        const bool pick_bad = with_bad && rng() % 100 < 2;
        txs.push_back(pick_bad ? bad[rng() % bad.size()] : good[rng() % good.size()]);
      }
      bool sequential = true;
      for (const Bytes& tx : txs) sequential = sequential && check->accepts(tx);
      EXPECT_EQ(check->accepts_all(txs), sequential) << "threads " << threads << " round " << round;
    }
  }
}

}  // namespace
}  // namespace pb::testing
