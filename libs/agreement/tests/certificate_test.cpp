#include "agreement/certificate.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agreement/testing/test_keys.hpp"

namespace pb {
namespace {

using testing::filled;

struct CertificateFixture : ::testing::Test {
  testing::Voters voters{5};
  CommitteeSchedule schedule = single_committee_schedule(4, 1000);  // voter 4 has a key, no seat
  Hash32 block = filled(0xb1);
  uint64_t iteration = 12;

  CertificateFixture() { schedule.chain_id = filled(0xc4); }

  CertificateEntry vote(uint16_t v, uint64_t it, const Hash32& h, DigestKind kind = DigestKind::Vote,
                        const Hash32* chain = nullptr) const {
    const Hash32 d = message_digest(chain ? *chain : schedule.chain_id, kind, it, h);
    return {v, voters.signing[v].sign(d)};
  }
  CertificateEntry final_of(uint16_t v, uint64_t it, const Hash32& data = kZeroHash) const {
    return vote(v, it, data, DigestKind::Final);
  }
  Certificate good(std::initializer_list<uint16_t> vs, std::initializer_list<uint16_t> fs) const {
    Certificate c{iteration, {}, {}};
    for (uint16_t v : vs) c.votes.push_back(vote(v, iteration, block));
    for (uint16_t f : fs) c.finals.push_back(final_of(f, iteration));
    return c;
  }
};

TEST_F(CertificateFixture, AcceptanceAndRefusal) {
  const Hash32 other_chain = filled(0xc5);
  struct Case {
    const char* name;
    std::function<Certificate()> make;
    bool proves;
  };
  const std::vector<Case> cases = {
      {"three votes, three finals",
       [&] {
         return good({0, 1, 2}, {1, 2, 3});
       },
       true},
      {"all four, descending",
       [&] {
         return good({3, 2, 1, 0}, {3, 1, 0, 2});
       },
       true},
      {"two votes, four finals",
       [&] {
         return good({0, 1}, {0, 1, 2, 3});
       },
       false},
      {"empty finals",
       [&] {
         return good({0, 1, 2, 3}, {});
       },
       false},
      {"empty votes",
       [&] {
         return good({}, {0, 1, 2, 3});
       },
       false},
      {"same voter twice, not adjacent",
       [&] {
         return good({0, 1, 2, 0}, {0, 1, 2});
       },
       false},
      {"same voter twice, two valid signatures",
       [&] {
         Certificate c = good({0, 1, 2}, {0, 1, 2});
         // Ed25519 signatures are deterministic; a second valid one needs another message, so
         // the repeat is caught by id, before any signature is looked at.
         c.finals.push_back(c.finals[0]);
         return c;
       },
       false},
      {"non-member beside a quorum",
       [&] {
         return good({0, 1, 2, 4}, {0, 1, 2});
       },
       false},
      {"non-member in finals",
       [&] {
         return good({0, 1, 2}, {0, 1, 2, 4});
       },
       false},
      {"vote over another hash",
       [&] {
         Certificate c = good({0, 1}, {0, 1, 2});
         c.votes.push_back(vote(2, iteration, filled(0xb2)));
         return c;
       },
       false},
      {"vote over another iteration",
       [&] {
         Certificate c = good({0, 1}, {0, 1, 2});
         c.votes.push_back(vote(2, iteration + 1, block));
         return c;
       },
       false},
      {"vote over another chain",
       [&] {
         Certificate c = good({0, 1}, {0, 1, 2});
         c.votes.push_back(vote(2, iteration, block, DigestKind::Vote, &other_chain));
         return c;
       },
       false},
      {"vote signed as a final",
       [&] {
         Certificate c = good({0, 1}, {0, 1, 2});
         c.votes.push_back(vote(2, iteration, block, DigestKind::Final));
         return c;
       },
       false},
      {"final over the block hash",
       [&] {
         Certificate c = good({0, 1, 2}, {0, 1});
         c.finals.push_back(final_of(2, iteration, block));
         return c;
       },
       false},
      {"final by the wrong key",
       [&] {
         Certificate c = good({0, 1, 2}, {0, 1});
         c.finals.push_back({3, final_of(2, iteration).signature});
         return c;
       },
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certificate_proves(schedule, voters.keys, c.make(), block), c.proves) << c.name;
  }
  // The certificate binds the hash: it proves no other block.
  EXPECT_FALSE(certificate_proves(schedule, voters.keys, good({0, 1, 2}, {0, 1, 2}), filled(0xb2)));
}

TEST_F(CertificateFixture, VoterWithoutKey) {
  KeyTable three(voters.keys.begin(), voters.keys.begin() + 3);
  EXPECT_TRUE(certificate_proves(schedule, three, good({0, 1, 2}, {0, 1, 2}), block));
  EXPECT_FALSE(certificate_proves(schedule, three, good({0, 1, 2, 3}, {0, 1, 2}), block));
}

TEST_F(CertificateFixture, BoundedScheduleCoverage) {
  schedule.period_length = 10;  // one committee: iterations 1..10 only when bounded
  iteration = 11;
  const Certificate c = good({0, 1, 2}, {0, 1, 2});
  schedule.bounded = true;
  EXPECT_FALSE(certificate_proves(schedule, voters.keys, c, block));
  schedule.bounded = false;
  EXPECT_TRUE(certificate_proves(schedule, voters.keys, c, block));
}

TEST_F(CertificateFixture, MessagesBehindACertificate) {
  const Certificate c = good({2, 0}, {1});
  const auto msgs = certificate_messages(c, block);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(std::get<Vote>(msgs[0]), (Vote{2, iteration, block, c.votes[0].signature}));
  EXPECT_EQ(std::get<Vote>(msgs[1]), (Vote{0, iteration, block, c.votes[1].signature}));
  EXPECT_EQ(std::get<Final>(msgs[2]), (Final{1, iteration, c.finals[0].signature}));
  // Each is a message its signer would have sent: it verifies as one.
  for (const Message& m : msgs) {
    EXPECT_TRUE(verify_voter_signature(voters.keys, message_signer(m), message_signing_digest(schedule.chain_id, m),
                                       std::visit([](const auto& x) { return x.signature; }, m)));
  }
}

}  // namespace
}  // namespace pb
