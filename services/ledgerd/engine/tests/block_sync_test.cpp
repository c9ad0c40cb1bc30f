/*
 * Checks which stored blocks blocks_after hands out for a starting height, a count limit and a
 * byte bound, and what it does with damaged rows. store_chain writes a chain through
 * record_agreement_block into an in-memory database and keeps the same blocks in blocks_ as the
 * expected answer; after then reads them back under lock_. Tests damage single rows with SQL in
 * between. A test that needs several chains swaps in a new connection and clears blocks_ before
 * storing again, since store_chain begins at height 1.
 */
#include "ledgerd/engine/block_sync.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agreement/certificate.hpp"
#include "agreement/committee.hpp"
#include "agreement/message.hpp"
#include "agreement/testing/test_keys.hpp"
#include "ledgerd/engine/agreement_blocks.hpp"

namespace pb {
namespace {

using db::Connection;

class BlockSync : public ::testing::Test {
 protected:
  // Stores a chain of `n` blocks; every tenth carries a certificate of voters 0 to 2 of the four.
  void store_chain(uint64_t n) {
    // The first block has a zero parent; later ones take the hash of the block before them.
    Hash32 parent{};
    for (uint64_t h = 1; h <= n; ++h) {
      Block b;
      // Twice the height, so that an iteration cannot pass for a height. Tests tell blocks apart
      // by it: iteration 14 is height 7.
      b.iteration = h * 2;
      b.parent = parent;
      b.proposer = static_cast<uint16_t>(h % 4);
      b.time = 1'700'000'000'000 + h;
      // The second transaction is not text: its bytes 00 and FF show that raw bytes survive being
      // stored as hex strings.
      b.txs = {to_bytes("tx " + std::to_string(h)), Bytes{0x00, 0xFF}};
      // The hash is taken once the block is complete, because the votes sign it, the row stores it
      // and the next block names it as parent.
      const Hash32 hash = block_hash(b);
      std::optional<Certificate> cert;
      if (h % 10 == 0) {
        cert.emplace();
        cert->iteration = b.iteration;
        for (uint16_t v = 0; v < 3; ++v) {
          // A vote is signed over the block hash as well as the iteration; the final below covers
          // the iteration without the hash.
          cert->votes.push_back({v, sign_vote(voters_.signing[v], schedule_.chain_id, v, b.iteration, hash).signature});
          cert->finals.push_back({v, sign_final(voters_.signing[v], schedule_.chain_id, v, b.iteration).signature});
        }
      }
      BlockOutcome outcome;
      outcome.results = {{"", 0}, {"no", 1}};
      outcome.app_hash = Bytes(32, 1);
      // A failed assertion leaves only this helper, not the test that called it.
      ASSERT_TRUE(record_agreement_block(conn_, h, b, hash, outcome, cert));
      blocks_.push_back(StoredBlock{b, cert});
      parent = hash;
    }
  }
  // The default bound is the largest value, so tests that leave it out see only the height and the
  // limit at work.
  std::vector<StoredBlock> after(uint64_t height, uint64_t limit, uint64_t max_bytes = UINT64_MAX) {
    return blocks_after(lock_, conn_, height, limit, max_bytes);
  }
  std::vector<uint64_t> iterations(const std::vector<StoredBlock>& list) {
    std::vector<uint64_t> out;
    for (const StoredBlock& s : list) out.push_back(s.block.iteration);
    return out;
  }
  // The assignment becomes part of the SQL text, so callers can pass blob literals or a CAST to
  // put a value of the wrong kind in a column. Only the height is bound.
  void set(std::string_view assignment, int64_t height) {
    auto st = conn_.prepare("UPDATE agreement_blocks SET " + std::string(assignment) + " WHERE height=?1").value();
    ASSERT_TRUE(st.bind_int64(1, height));
    ASSERT_TRUE(st.run());
  }

  Connection conn_ = Connection::open_memory().value();
  PoisonMutex lock_{"bank lock unavailable"};
  testing::Voters voters_{4};
  CommitteeSchedule schedule_ = single_committee_schedule(4, 1000);
  std::vector<StoredBlock> blocks_;  // blocks_[h - 1] is height h
};

TEST_F(BlockSync, ServesTheLowestBlocksAboveTheHeightWithProvableCertificates) {
  EXPECT_TRUE(after(0, 256).empty());  // no block applied yet: no table
  store_chain(300);
  const auto list = after(0, 256);
  ASSERT_EQ(list.size(), 256u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i], blocks_[i]) << i;
    if (list[i].certificate) {
      EXPECT_TRUE(certificate_proves(schedule_, voters_.keys, *list[i].certificate, block_hash(list[i].block))) << i;
    }
  }
  // Certificates sit at heights 10, 20 and so on up to 250 among the first 256 blocks, which makes
  // 25.
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const StoredBlock& s) { return s.certificate.has_value(); }),
            25);

  EXPECT_EQ(after(290, 256).size(), 10u);
  EXPECT_EQ(after(290, 256).back(), blocks_.back());
  EXPECT_TRUE(after(300, 256).empty());
  EXPECT_TRUE(after(1000, 256).empty());
  // A limit of zero means no blocks, not an absent limit.
  EXPECT_TRUE(after(0, 0).empty());
  // Values of 2^63 and more travel as negative numbers: no limit, and a start below every height.
  EXPECT_EQ(after(0, 9223372036854775808u).size(), 300u);
  EXPECT_EQ(after(9223372036854775808u, 5).front(), blocks_.front());
}

// Blocks 1 to 9 carry 6 bytes of transactions each: the list ends with the block whose bytes bring
// the total to the bound, a bound below one block still gives that block, and the limit still holds.
TEST_F(BlockSync, TheByteBoundEndsTheListWithTheBlockThatReachesIt) {
  store_chain(9);
  // With 6 bytes a block, bound 7 gives two blocks, since 6 is below it and 12 reaches it. Bound
  // 53 gives all nine, since eight blocks make only 48. Bound 0 gives none.
  const std::vector<std::pair<uint64_t, size_t>> cases = {{0, 0},  {1, 1},  {6, 1},  {7, 2},         {12, 2},
                                                          {13, 3}, {53, 9}, {54, 9}, {UINT64_MAX, 9}};
  for (const auto& [bound, count] : cases) {
    const auto list = after(0, 256, bound);
    ASSERT_EQ(list.size(), count) << bound;
    EXPECT_TRUE(std::equal(list.begin(), list.end(), blocks_.begin())) << bound;
  }
  EXPECT_EQ(after(4, 256, 7).front(), blocks_[4]);
  EXPECT_EQ(after(0, 2, 1000).size(), 2u);
}

TEST_F(BlockSync, BadRowsAreSkippedCutShortOrLoseTheirCertificate) {
  store_chain(12);
  // Certificates that do not read: the block comes without one, the walk goes on.
  set("certificate='{\"iteration\":-1,\"votes\":[],\"finals\":[]}'", 10);
  set("certificate='{\"iteration\":3,\"votes\":[[1,\"" + std::string(126, 'a') + "\"]],\"finals\":[]}'", 1);
  set("certificate='not json'", 2);
  set("txs='[]'", 3);
  // Columns of the wrong kind: the row is left out.
  set("iteration='seven'", 4);
  set("txs=CAST(x'5bff5d' AS TEXT)", 5);
  set("certificate=x'7b7d'", 6);
  auto list = after(0, 256);
  // Iterations 8, 10 and 12 are missing: heights 4, 5 and 6 hold text for a number, text that is
  // not UTF-8 and a blob for text. The walk goes on past them to height 12.
  EXPECT_EQ(iterations(list), (std::vector<uint64_t>{2, 4, 6, 14, 16, 18, 20, 22, 24}));
  EXPECT_FALSE(list[0].certificate);
  EXPECT_FALSE(list[1].certificate);
  EXPECT_TRUE(list[2].block.txs.empty());
  // This height was stored with a certificate and lost it to the negative iteration, whereas
  // heights 1 and 2 had none to begin with.
  EXPECT_FALSE(list[7].certificate);  // height 10

  // Malformed transactions, parent or proposer end the list just before the row.
  for (const char* bad :
       {"txs='[\"0g\"]'", "txs='[1]'", "txs='{}'", "txs='[] x'", "parent=x'00'", "proposer=70000", "proposer=-1"}) {
    SCOPED_TRACE(bad);
    Connection fresh = Connection::open_memory().value();
    // store_chain, set and after work on conn_, so the new database has to take its place; the
    // damaged one is closed with fresh at the end of the round.
    std::swap(conn_, fresh);
    blocks_.clear();
    store_chain(5);
    set(bad, 3);
    // Heights 4 and 5 are intact but are not served either: the list stops at the bad row instead
    // of leaving a gap.
    EXPECT_EQ(iterations(after(0, 256)), (std::vector<uint64_t>{2, 4}));
  }
}

TEST_F(BlockSync, TransactionTextsReadAsJsonArraysOfHexStrings) {
  struct Case {
    std::string txs;
    std::optional<std::vector<Bytes>> read;
  } cases[] = {
      {"[]", std::vector<Bytes>{}},
      {" \t\r\n[ ]\n", std::vector<Bytes>{}},
      {"[\"00ff\",\"\"]", std::vector<Bytes>{{0x00, 0xFF}, {}}},
      {"[ \"AbCd\" ,\n\"01\" ]", std::vector<Bytes>{{0xAB, 0xCD}, {0x01}}},
      {"[\"\\u0030\\u0041\"]", std::vector<Bytes>{{0x0A}}},  // escapes are JSON too
      {"[\"0\"]", std::nullopt},
      {"[\"0g\"]", std::nullopt},
      {"[\"00\",]", std::nullopt},
      {"[\"00\" \"11\"]", std::nullopt},
      {"[\"00\"", std::nullopt},
      {"[\"00", std::nullopt},
      {"[\"00\"] x", std::nullopt},
      {"[\"\\u00zz\"]", std::nullopt},
      {"[\"0\\n\"]", std::nullopt},
      {"[null]", std::nullopt},
      {"[[\"00\"]]", std::nullopt},
      {"\"00\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.txs);
    Connection fresh = Connection::open_memory().value();
    std::swap(conn_, fresh);
    blocks_.clear();
    store_chain(2);
    auto st = conn_.prepare("UPDATE agreement_blocks SET txs=?1 WHERE height=2").value();
    ASSERT_TRUE(st.bind_text(1, c.txs));
    ASSERT_TRUE(st.run());
    const auto list = after(0, 256);
    // Only height 2 is altered. A refused text ends the list before it and leaves height 1 alone.
    ASSERT_EQ(list.size(), c.read ? 2u : 1u);
    if (c.read) {
      EXPECT_EQ(list[1].block.txs, *c.read);
    }
  }
}

TEST_F(BlockSync, APoisonedLockServesNothing) {
  store_chain(3);
  {
    // The inner scope releases the guard before after takes the lock again. Three blocks are
    // stored, so the empty answer comes from the failed lock and not from an empty table.
    auto g = lock_.lock().value();
    g.mark_failed();
  }
  EXPECT_TRUE(after(0, 256).empty());
}

}  // namespace
}  // namespace pb
