#pragma once
// The properties every run must keep, checked over what the honest voters did:
// - safety: no two different blocks are finalized at one height; every finalized chain is a prefix
//   of the longest one;
// - validity: a finalized block's certificate proves it, its ancestors are known and link by
//   parent hash with strictly rising iterations and block times;
// - no conflicting signatures: per voter and iteration at most one proposal hash and one vote
//   hash, no vote or final after its own timeout, no timeout after its own final.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agreement/engine.hpp"

namespace pb::sim {

class Checker {
 public:
  Checker(CommitteeSchedule schedule, KeyTable keys) : schedule_(std::move(schedule)), keys_(std::move(keys)) {}

  // Every block any voter (honest or not) has created, so ancestry can be followed.
  void register_block(const Block& block, const Hash32& hash);
  // One of an honest voter's own messages leaving it (re-sent copies are recognised as such).
  void on_signed(uint16_t voter, const Message& message, uint64_t time_ms);
  // An honest voter's Finalized output.
  void on_finalized(uint16_t voter, const Finalized& finalized, uint64_t time_ms);
  // After the run: every finalized block lies on the longest finalized chain.
  void finish();

  // Height of the newest block the voter finalized (0 when none).
  uint64_t voter_height(uint16_t voter) const;
  // Height of the longest finalized chain.
  uint64_t longest_height() const { return best_height_; }
  const std::vector<std::string>& violations() const { return violations_; }

 private:
  struct Signed {
    bool has_proposal = false;
    Hash32 proposal{};
    bool has_vote = false;
    Hash32 vote{};
    bool timeout = false;
    bool final = false;
  };
  struct Header {
    uint64_t iteration = 0;
    Hash32 parent{};
    uint64_t time = 0;
  };

  // Height of a block by following parents; 0 for the zero hash; none when a link is broken
  // (reported once).
  std::optional<uint64_t> height_of(const Hash32& hash);
  void violation(std::string text);
  // The certificate rule, written out again with every signature verified once per run: each
  // honest voter reports its own certificate for every block, mostly over the same signatures.
  bool proves(const Certificate& cert, const Hash32& hash);
  bool list_carries_quorum(uint64_t iteration, DigestKind kind, const Hash32& data,
                           const std::vector<CertificateEntry>& entries);

  CommitteeSchedule schedule_;
  KeyTable keys_;
  std::map<Hash32, Header> blocks_;
  std::map<Hash32, uint64_t> heights_;
  std::map<std::pair<uint16_t, uint64_t>, Signed> signed_;
  std::map<uint16_t, uint64_t> voter_heights_;
  std::map<Hash32, uint64_t> finalized_;  // every finalized hash and its height
  std::map<std::tuple<uint16_t, Hash32, Sig64>, bool> verified_;
  Hash32 best_{};
  uint64_t best_height_ = 0;
  std::vector<std::string> violations_;
};

// The first 8 hex digits of a hash, for traces and reports.
std::string short_hash(const Hash32& h);

}  // namespace pb::sim
