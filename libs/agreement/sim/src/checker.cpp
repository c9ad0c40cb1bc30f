#include "agreement/sim/checker.hpp"

#include <fmt/format.h>

#include <set>

#include "common/encoding.hpp"

namespace pb::sim {

std::string short_hash(const Hash32& h) { return to_hex(ByteView(h.data(), 4)); }

void Checker::violation(std::string text) {
  // A broken property tends to repeat on every later event; the first few lines tell the story.
  if (violations_.size() < 20) violations_.push_back(std::move(text));
}

void Checker::register_block(const Block& block, const Hash32& hash) {
  blocks_.try_emplace(hash, Header{block.iteration, block.parent, block.time});
}

void Checker::on_signed(uint16_t voter, const Message& m, uint64_t time_ms) {
  const uint64_t it = message_iteration(m);
  Signed& s = signed_[{voter, it}];
  const std::string where = fmt::format("at {} ms voter {} in iteration {}", time_ms, voter, it);
  if (const auto* p = std::get_if<Proposal>(&m)) {
    const Hash32 h = block_hash(p->block);
    if (s.has_proposal && s.proposal != h) {
      violation(fmt::format("{}: proposed {} after {}", where, short_hash(h), short_hash(s.proposal)));
    }
    s.has_proposal = true;
    s.proposal = h;
  } else if (const auto* v = std::get_if<Vote>(&m)) {
    if (s.has_vote && s.vote == v->hash) return;  // a re-sent copy
    if (s.has_vote) violation(fmt::format("{}: voted {} after {}", where, short_hash(v->hash), short_hash(s.vote)));
    if (s.timeout) violation(fmt::format("{}: voted after its own timeout", where));
    s.has_vote = true;
    s.vote = v->hash;
  } else if (std::holds_alternative<Timeout>(m)) {
    if (s.timeout) return;
    if (s.final) violation(fmt::format("{}: timed out after its own final", where));
    s.timeout = true;
  } else {
    if (s.final) return;
    if (s.timeout) violation(fmt::format("{}: signed a final after its own timeout", where));
    s.final = true;
  }
}

std::optional<uint64_t> Checker::height_of(const Hash32& hash) {
  // Walk back to a block of known height, then fill the heights in on the way forward.
  std::vector<Hash32> path;
  Hash32 h = hash;
  uint64_t base = 0;
  while (h != kZeroHash) {
    if (auto known = heights_.find(h); known != heights_.end()) {
      base = known->second;
      break;
    }
    auto b = blocks_.find(h);
    if (b == blocks_.end()) {
      violation(fmt::format("finalized block {} descends from unknown block {}", short_hash(hash), short_hash(h)));
      return std::nullopt;
    }
    if (b->second.parent != kZeroHash) {
      auto parent = blocks_.find(b->second.parent);
      if (parent != blocks_.end()) {
        if (parent->second.iteration >= b->second.iteration) {
          violation(fmt::format("block {} of iteration {} has a parent of iteration {}", short_hash(h),
                                b->second.iteration, parent->second.iteration));
        }
        if (parent->second.time >= b->second.time) {
          violation(fmt::format("block {} has time {} not above its parent's {}", short_hash(h), b->second.time,
                                parent->second.time));
        }
      }
    }
    path.push_back(h);
    h = b->second.parent;
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) heights_[*it] = ++base;
  return path.empty() ? base : heights_[hash];
}

bool Checker::list_carries_quorum(uint64_t iteration, DigestKind kind, const Hash32& data,
                                  const std::vector<CertificateEntry>& entries) {
  const Hash32 digest = message_digest(schedule_.chain_id, kind, iteration, data);
  const Committee& committee = committee_for_iteration(schedule_, iteration);
  std::set<uint16_t> signers;
  for (const CertificateEntry& e : entries) {
    if (!signers.insert(e.voter).second || !stake_of(committee, e.voter)) return false;
    auto [it, fresh] = verified_.try_emplace({e.voter, digest, e.signature}, false);
    if (fresh) it->second = verify_voter_signature(keys_, e.voter, digest, e.signature);
    if (!it->second) return false;
  }
  const std::vector<uint16_t> ascending(signers.begin(), signers.end());
  return has_quorum(committee, ascending);
}

bool Checker::proves(const Certificate& cert, const Hash32& hash) {
  return schedule_covers(schedule_, cert.iteration) &&
         list_carries_quorum(cert.iteration, DigestKind::Vote, hash, cert.votes) &&
         list_carries_quorum(cert.iteration, DigestKind::Final, kZeroHash, cert.finals);
}

void Checker::on_finalized(uint16_t voter, const Finalized& f, uint64_t time_ms) {
  const uint64_t it = f.certificate.iteration;
  // The first certificate of each block also goes through the library's own check.
  const bool first = !finalized_.contains(f.hash);
  if (!proves(f.certificate, f.hash) || (first && !certificate_proves(schedule_, keys_, f.certificate, f.hash))) {
    violation(fmt::format("at {} ms voter {} finalized {} in iteration {} with a certificate that does not prove it",
                          time_ms, voter, short_hash(f.hash), it));
  }
  if (auto b = blocks_.find(f.hash); b != blocks_.end() && b->second.iteration != it) {
    violation(fmt::format("at {} ms voter {} finalized block {} of iteration {} as iteration {}", time_ms, voter,
                          short_hash(f.hash), b->second.iteration, it));
  }
  auto height = height_of(f.hash);
  if (!height) return;
  finalized_.try_emplace(f.hash, *height);
  uint64_t& mine = voter_heights_[voter];
  mine = std::max(mine, *height);
  if (*height > best_height_) {
    best_height_ = *height;
    best_ = f.hash;
  }
}

void Checker::finish() {
  // The longest chain by height; every finalized block must be its ancestor at its own height.
  std::vector<Hash32> chain(best_height_ + 1, kZeroHash);
  Hash32 h = best_;
  for (uint64_t height = best_height_; height > 0; --height) {
    chain[height] = h;
    h = blocks_.at(h).parent;
  }
  for (const auto& [hash, height] : finalized_) {
    if (chain[height] != hash) {
      violation(fmt::format("two blocks finalized at height {}: {} and {}", height, short_hash(hash),
                            short_hash(chain[height])));
    }
  }
}

uint64_t Checker::voter_height(uint16_t voter) const {
  auto it = voter_heights_.find(voter);
  return it == voter_heights_.end() ? 0 : it->second;
}

}  // namespace pb::sim
