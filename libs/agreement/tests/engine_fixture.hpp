#pragma once
// A four-voter committee (voter 4 holds a key but no seat) and helpers that sign messages and
// describe outboxes compactly: "P7" a proposal of iteration 7, "V2@7" voter 2's vote in 7,
// "T1@7" a timeout, "F3@7" a final, "N7" a notarization, "Z7" a finalization.

#include <gtest/gtest.h>

#include <string>

#include "agreement/engine.hpp"
#include "agreement/testing/test_keys.hpp"

namespace pb::testing {

class EngineFixture : public ::testing::Test {
 protected:
  Voters voters{5};
  Hash32 chain = filled(0xe1);

  CommitteeSchedule schedule(uint16_t n = 4) const {
    CommitteeSchedule s = single_committee_schedule(n, 1000);
    s.chain_id = chain;
    return s;
  }
  Engine engine(uint16_t own, CommitteeSchedule s) const {
    return engine_new(std::move(s), voters.keys, voters.signing[own], own);
  }
  Engine engine(uint16_t own) const { return engine(own, schedule()); }

  // A proposal by the leader of `it` in the four-voter committee (voter it mod 4).
  Proposal proposal(uint64_t it, const Hash32& parent, uint64_t time, std::vector<Bytes> txs = {}) const {
    const uint16_t leader = static_cast<uint16_t>(it % 4);
    return sign_proposal(voters.signing[leader], chain, Block{it, parent, leader, time, std::move(txs)});
  }
  Vote vote(uint16_t v, uint64_t it, const Hash32& h) const { return sign_vote(voters.signing[v], chain, v, it, h); }
  Timeout timeout(uint16_t v, uint64_t it) const { return sign_timeout(voters.signing[v], chain, v, it); }
  Final fin(uint16_t v, uint64_t it) const { return sign_final(voters.signing[v], chain, v, it); }

  // Hands the engine the proposal and the votes of voters 0 to 2 for it.
  Hash32 notarize(Engine& e, const Proposal& p) const {
    const Hash32 h = block_hash(p.block);
    engine_handle(e, p);
    for (uint16_t v = 0; v < 3; ++v) engine_handle(e, vote(v, p.block.iteration, h));
    return h;
  }
  void timeout_quorum(Engine& e, uint64_t it) const {
    for (uint16_t v = 0; v < 3; ++v) engine_handle(e, timeout(v, it));
  }
  void final_quorum(Engine& e, uint64_t it) const {
    for (uint16_t v = 0; v < 3; ++v) engine_handle(e, fin(v, it));
  }

  static std::string describe(const Outbox& out) {
    std::string s;
    for (const EngineOutput& o : out) {
      if (!s.empty()) s += ' ';
      if (const auto* n = std::get_if<Notarized>(&o)) {
        s += "N" + std::to_string(n->iteration);
      } else if (const auto* f = std::get_if<Finalized>(&o)) {
        s += "Z" + std::to_string(f->certificate.iteration);
      } else {
        const Message& m = std::get<Message>(o);
        const std::string at = "@" + std::to_string(message_iteration(m));
        const std::string who = std::to_string(message_signer(m));
        switch (m.index()) {
          case 0: s += "P" + std::to_string(message_iteration(m)); break;
          case 1: s += "V" + who + at; break;
          case 2: s += "T" + who + at; break;
          default: s += "F" + who + at; break;
        }
      }
    }
    return s;
  }
};

}  // namespace pb::testing
