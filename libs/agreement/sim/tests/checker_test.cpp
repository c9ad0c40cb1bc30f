// The checker must catch what it is there to catch: fabricated histories with a fork, a bad
// certificate, a broken parent link and conflicting signatures each give a violation.
#include "agreement/sim/checker.hpp"

#include <gtest/gtest.h>

namespace pb::sim {
namespace {

// Builds small signed histories for a committee of four and compares the violations the checker
// reports with those expected. The fixture keeps signing keys and public keys in the same order,
// so a voter's id is its index in both. block() and finalize() make the parts, which a test
// registers with their hashes before it reports them as finalized. Violations accumulate in a
// Checker, so each scenario starts with a new one.
class CheckerTest : public ::testing::Test {
 protected:
  std::vector<SigningKey> signing;
  KeyTable keys;
  CommitteeSchedule schedule = single_committee_schedule(4, 1000);

  CheckerTest() {
    for (uint8_t i = 0; i < 4; ++i) {
      Seed32 seed;
      seed.fill(static_cast<uint8_t>(i + 9));
      signing.push_back(SigningKey::from_seed(seed));
      keys.push_back(signing.back().public_key());
    }
    schedule.chain_id.fill(3);
  }

  // The proposer follows from the iteration, so iteration 5 gives voter 1.
  Block block(uint64_t it, const Hash32& parent, uint64_t time) const {
    return Block{it, parent, static_cast<uint16_t>(it % 4), time, {}};
  }
  // Signs with three consecutive voters, wrapping at four: first_voter 2 gives 2, 3 and 0. Three
  // of four is just a quorum here, so losing one signature breaks the certificate.
  Finalized finalize(const Block& b, uint16_t first_voter = 0) const {
    const Hash32 h = block_hash(b);
    Finalized f{Certificate{b.iteration, {}, {}}, h};
    for (uint16_t v = first_voter; v < first_voter + 3; ++v) {
      const uint16_t voter = v % 4;
      f.certificate.votes.push_back(
          {voter, sign_vote(signing[voter], schedule.chain_id, voter, b.iteration, h).signature});
      // A final signs only the iteration; the votes beside it name the block.
      f.certificate.finals.push_back(
          {voter, sign_final(signing[voter], schedule.chain_id, voter, b.iteration).signature});
    }
    return f;
  }
  Checker checker() const { return Checker(schedule, keys); }
};

TEST_F(CheckerTest, AcceptsAConsistentHistory) {
  Checker c = checker();
  // Iterations 1, 2 and 4 become heights 1, 2 and 3, since height follows the parent links and a
  // skipped iteration leaves no gap.
  const Block a = block(1, kZeroHash, 10), b = block(2, block_hash(a), 11), d = block(4, block_hash(b), 12);
  for (const Block* x : {&a, &b, &d}) c.register_block(*x, block_hash(*x));
  // Voter 0 never reports a, and voter 1 goes from a straight to d: finalizing a block also counts
  // its ancestors, hence heights 2 and 3.
  c.on_finalized(0, finalize(b), 1);
  c.on_finalized(1, finalize(a), 2);
  c.on_finalized(1, finalize(d), 3);
  c.finish();
  EXPECT_TRUE(c.violations().empty());
  EXPECT_EQ(c.longest_height(), 3u);
  EXPECT_EQ(c.voter_height(0), 2u);
  EXPECT_EQ(c.voter_height(1), 3u);
}

TEST_F(CheckerTest, CatchesForksAndBadBlocks) {
  const Block a = block(1, kZeroHash, 10);
  // Only the times differ, which is enough for two hashes, so both certificates hold and the fork
  // is the single violation.
  const Block b1 = block(2, block_hash(a), 11), b2 = block(2, block_hash(a), 12);
  {
    Checker c = checker();
    for (const Block* x : {&a, &b1, &b2}) c.register_block(*x, block_hash(*x));
    c.on_finalized(0, finalize(b1), 1);
    c.on_finalized(1, finalize(b2), 1);
    c.finish();
    ASSERT_EQ(c.violations().size(), 1u);
    EXPECT_NE(c.violations()[0].find("two blocks finalized at height 2"), std::string::npos);
  }
  {
    Checker c = checker();  // the certificate lacks a quorum of finals
    c.register_block(a, block_hash(a));
    Finalized f = finalize(a);
    f.certificate.finals.pop_back();
    c.on_finalized(0, f, 1);
    ASSERT_EQ(c.violations().size(), 1u);
    EXPECT_NE(c.violations()[0].find("does not prove"), std::string::npos);
  }
  {
    Checker c = checker();  // time does not rise, parent unknown
    // Its time equals its parent's 10, and the rule is strictly above.
    const Block stale = block(3, block_hash(a), 10);
    const Block orphan = block(5, Hash32{7}, 20);
    for (const Block* x : {&a, &stale, &orphan}) c.register_block(*x, block_hash(*x));
    c.on_finalized(0, finalize(stale), 1);
    c.on_finalized(0, finalize(orphan), 1);
    ASSERT_EQ(c.violations().size(), 2u);
    EXPECT_NE(c.violations()[0].find("not above its parent"), std::string::npos);
    EXPECT_NE(c.violations()[1].find("unknown block"), std::string::npos);
  }
}

TEST_F(CheckerTest, CatchesConflictingSignatures) {
  const Hash32 h1{1}, h2{2};
  const Hash32& chain = schedule.chain_id;
  struct Case {
    const char* name;
    std::vector<Message> signed_in_order;
    const char* expected;  // a part of the violation, or empty for none
  };
  // Order matters: a vote may come before a timeout but not after it, while a final and a timeout
  // clash either way round. The proposals use iteration 5 because block() then names the signer,
  // voter 1, as proposer.
  const std::vector<Case> cases = {
      {"vote then timeout", {sign_vote(signing[1], chain, 1, 5, h1), sign_timeout(signing[1], chain, 1, 5)}, ""},
      {"re-sent vote", {sign_vote(signing[1], chain, 1, 5, h1), sign_vote(signing[1], chain, 1, 5, h1)}, ""},
      {"two votes", {sign_vote(signing[1], chain, 1, 5, h1), sign_vote(signing[1], chain, 1, 5, h2)}, "voted"},
      {"vote after timeout",
       {sign_timeout(signing[1], chain, 1, 5), sign_vote(signing[1], chain, 1, 5, h1)},
       "voted after its own timeout"},
      {"final after timeout",
       {sign_timeout(signing[1], chain, 1, 5), sign_final(signing[1], chain, 1, 5)},
       "final after its own timeout"},
      {"timeout after final",
       {sign_final(signing[1], chain, 1, 5), sign_timeout(signing[1], chain, 1, 5)},
       "timed out after its own final"},
      {"two proposals",
       {sign_proposal(signing[1], chain, block(5, kZeroHash, 1)),
        sign_proposal(signing[1], chain, block(5, kZeroHash, 2))},
       "proposed"},
      {"other iterations are separate",
       {sign_timeout(signing[1], chain, 1, 5), sign_vote(signing[1], chain, 1, 6, h1)},
       ""},
  };
  for (const Case& k : cases) {
    Checker c = checker();
    for (const Message& m : k.signed_in_order) c.on_signed(1, m, 0);
    // An empty string is found in any text, so these cases need their own check that nothing was
    // reported.
    if (std::string(k.expected).empty()) {
      EXPECT_TRUE(c.violations().empty()) << k.name;
    } else {
      ASSERT_EQ(c.violations().size(), 1u) << k.name;
      EXPECT_NE(c.violations()[0].find(k.expected), std::string::npos) << k.name << ": " << c.violations()[0];
    }
  }
}

}  // namespace
}  // namespace pb::sim
