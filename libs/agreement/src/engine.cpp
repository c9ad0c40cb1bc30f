#include "agreement/engine.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace pb {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

// Inserts v -> s. True when v is new to the tally; a known voter's signature is replaced.
bool tally_insert(Tally& tally, uint16_t voter, const Sig64& signature) {
  auto [it, inserted] = tally.try_emplace(voter, signature);
  if (!inserted) it->second = signature;
  return inserted;
}

// A copy of a message already tallied under the same key with the same signature changes nothing
// and is refused whatever its verification would say, so re-sent floods cost no signature check.
bool already_tallied(const Tally* tally, uint16_t voter, const Sig64& signature) {
  if (tally == nullptr) return false;
  auto it = tally->find(voter);
  return it != tally->end() && it->second == signature;
}

template <class Map, class Key>
const typename Map::mapped_type* find_in(const Map& m, const Key& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

bool is_notarized(const Engine& e, uint64_t it, const Hash32& h) {
  const Hash32* n = find_in(e.notarized, it);
  return n != nullptr && *n == h;
}

// A notarized proposal no longer counts against its leader's open bytes.
void release_open_bytes(Engine& e, const Proposal& p) {
  auto it = e.open_proposal_bytes.find(p.block.proposer);
  const size_t size = proposal_encoded_size(p);
  PB_CHECK(it != e.open_proposal_bytes.end() && it->second >= size, "open proposal bytes lost count");
  it->second -= size;
  if (it->second == 0) e.open_proposal_bytes.erase(it);
}

// Forgets one stored proposal (and its iteration's entry once empty).
void drop_proposal(Engine& e, uint64_t it, const Hash32& h) {
  auto p = e.proposals.find(h);
  if (p != e.proposals.end()) {
    if (!is_notarized(e, it, h)) release_open_bytes(e, p->second);
    e.proposals.erase(p);
  }
  auto hashes = e.proposal_hashes.find(it);
  if (hashes == e.proposal_hashes.end()) return;
  hashes->second.erase(h);
  if (hashes->second.empty()) e.proposal_hashes.erase(hashes);
}

// Drops one open proposal of the leader to make room for one at iteration `it`: the farthest ahead
// that lies above both `it` and the current iteration, else the oldest below the current
// iteration. The current iteration's proposals, and those between it and `it`, are what the voter
// is about to vote on, so they stay. False when nothing qualifies.
bool evict_open_proposal(Engine& e, uint16_t leader, uint64_t it) {
  auto open_of_leader = [&](uint64_t j, const std::set<Hash32>& hashes) -> std::optional<Hash32> {
    for (const Hash32& h : hashes) {
      const Proposal* p = find_in(e.proposals, h);
      if (p != nullptr && p->block.proposer == leader && !is_notarized(e, j, h)) return h;
    }
    return std::nullopt;
  };
  const uint64_t above = std::max(e.iteration, it);
  for (auto i = e.proposal_hashes.rbegin(); i != e.proposal_hashes.rend() && i->first > above; ++i) {
    if (auto h = open_of_leader(i->first, i->second)) {
      drop_proposal(e, i->first, *h);
      return true;
    }
  }
  for (auto i = e.proposal_hashes.begin(); i != e.proposal_hashes.end() && i->first < e.iteration; ++i) {
    if (auto h = open_of_leader(i->first, i->second)) {
      drop_proposal(e, i->first, *h);
      return true;
    }
  }
  return false;
}

bool make_room(Engine& e, uint16_t leader, uint64_t it, uint64_t size) {
  if (size > e.leader_proposal_bytes) return false;
  for (;;) {
    auto open = e.open_proposal_bytes.find(leader);
    if (open == e.open_proposal_bytes.end() || open->second + size <= e.leader_proposal_bytes) return true;
    if (!evict_open_proposal(e, leader, it)) return false;
  }
}

// The iteration that members holding at least a third of the iteration's committee's stake have
// each signed at or above. Faulty members hold less than a third, so one of them is honest.
uint64_t third_of_stake_reach(const Engine& e, uint64_t it) {
  const Committee& c = committee_for_iteration(e.schedule, it);
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // (highest signed, stake)
  seen.reserve(c.ids.size());
  for (size_t i = 0; i < c.ids.size(); ++i) {
    const uint16_t id = c.ids[i];
    seen.emplace_back(id < e.highest_signed.size() ? e.highest_signed[id] : 0, c.stakes[i]);
  }
  std::sort(seen.begin(), seen.end(), std::greater<>());
  u128 stake = 0;
  for (const auto& [highest, s] : seen) {
    stake += s;
    if (3 * stake >= c.total) return highest;
  }
  return 0;
}

// Whether a message of iteration `it` signed by `signer` may be kept. Beyond the horizon its
// signature is checked once (when it is the signer's highest yet) to raise the reach, and it is
// kept only if that brings it within the horizon. `digest` is computed only then.
template <class DigestFn>
bool within_horizon(Engine& e, uint64_t it, uint16_t signer, DigestFn digest, const Sig64& signature) {
  if (e.restoring || it <= engine_horizon(e)) return true;
  if (!is_member(e.schedule, signer, it) || signer >= e.keys.size()) return false;
  if (e.highest_signed.size() < e.keys.size()) e.highest_signed.resize(e.keys.size(), 0);
  if (it <= e.highest_signed[signer]) return false;
  if (!verify_voter_signature(e.keys, signer, digest(), signature)) return false;
  e.highest_signed[signer] = it;
  e.reach = std::max(e.reach, third_of_stake_reach(e, it));
  return it <= engine_horizon(e);
}

// Whether votes of members holding at least a third of the iteration's stake are tallied for the
// hash: at least one of them is honest.
bool backed_by_a_third(const Engine& e, uint64_t it, const Hash32& h) {
  const Tally* t = find_in(e.vote_tally, std::make_pair(it, h));
  if (t == nullptr) return false;
  const Committee& c = committee_for_iteration(e.schedule, it);
  u128 stake = 0;
  for (const auto& [voter, sig] : *t)
    if (auto s = stake_of(c, voter)) stake += *s;
  return 3 * stake >= c.total;
}

// Where a voter's new vote for another hash of the iteration finds room: nothing to make when it
// has fewer than kEngineVoteHashesPerVoter hashes there (a null key), else the key of one of its
// votes for a hash that has no stored proposal and is not notarized; none when all are for blocks
// the engine holds.
std::optional<std::optional<std::pair<uint64_t, Hash32>>> room_for_vote(const Engine& e, uint64_t it, uint16_t voter) {
  size_t n = 0;
  std::optional<std::pair<uint64_t, Hash32>> idle;
  for (auto i = e.vote_tally.lower_bound(std::make_pair(it, Hash32{})); i != e.vote_tally.end() && i->first.first == it;
       ++i) {
    if (!i->second.contains(voter)) continue;
    ++n;
    const Hash32& h = i->first.second;
    if (!idle && !e.proposals.contains(h) && !is_notarized(e, it, h)) idle = i->first;
  }
  if (n < kEngineVoteHashesPerVoter) return std::optional<std::pair<uint64_t, Hash32>>{};
  if (idle) return idle;
  return std::nullopt;
}

bool handle_vote(Engine& e, const Vote& v) {
  const uint64_t it = v.iteration;
  if (!is_member(e.schedule, v.voter, it)) return false;
  const auto key = std::make_pair(it, v.hash);
  const Tally* known = find_in(e.vote_tally, key);
  if (already_tallied(known, v.voter, v.signature)) return false;
  std::optional<std::pair<uint64_t, Hash32>> give_way;
  if (known == nullptr || !known->contains(v.voter)) {
    auto room = room_for_vote(e, it, v.voter);
    if (!room) return false;
    give_way = *room;
  }
  const Hash32 digest = message_digest(e.schedule.chain_id, DigestKind::Vote, it, v.hash);
  if (!within_horizon(
          e, it, v.voter, [&] { return digest; }, v.signature))
    return false;
  if (!verify_voter_signature(e.keys, v.voter, digest, v.signature)) return false;
  if (give_way) {
    auto old = e.vote_tally.find(*give_way);
    old->second.erase(v.voter);
    if (old->second.empty()) e.vote_tally.erase(old);
  }
  Tally& tally = e.vote_tally[key];
  if (!tally_insert(tally, v.voter, v.signature)) return false;
  if (!e.notarized.contains(it) && has_quorum_of_keys(committee_for_iteration(e.schedule, it), tally)) {
    e.notarized.emplace(it, v.hash);
    e.newly_notarized.emplace_back(it, v.hash);
    // Only a block of this very iteration counts as notarized (a vote names a hash, not where
    // its block was proposed).
    if (const Proposal* p = find_in(e.proposals, v.hash); p != nullptr && p->block.iteration == it)
      release_open_bytes(e, *p);
  }
  return true;
}

bool handle_timeout(Engine& e, const Timeout& t) {
  const uint64_t it = t.iteration;
  if (!is_member(e.schedule, t.voter, it)) return false;
  if (already_tallied(find_in(e.timeout_tally, it), t.voter, t.signature)) return false;
  const Hash32 digest = message_digest(e.schedule.chain_id, DigestKind::Timeout, it, kZeroHash);
  if (!within_horizon(
          e, it, t.voter, [&] { return digest; }, t.signature))
    return false;
  if (!verify_voter_signature(e.keys, t.voter, digest, t.signature)) return false;
  return tally_insert(e.timeout_tally[it], t.voter, t.signature);
}

bool handle_final(Engine& e, const Final& f) {
  const uint64_t it = f.iteration;
  if (!is_member(e.schedule, f.voter, it)) return false;
  if (already_tallied(find_in(e.final_tally, it), f.voter, f.signature)) return false;
  const Hash32 digest = message_digest(e.schedule.chain_id, DigestKind::Final, it, kZeroHash);
  if (!within_horizon(
          e, it, f.voter, [&] { return digest; }, f.signature))
    return false;
  if (!verify_voter_signature(e.keys, f.voter, digest, f.signature)) return false;
  Tally& tally = e.final_tally[it];
  if (!tally_insert(tally, f.voter, f.signature)) return false;
  if (!e.finalized.contains(it) && has_quorum_of_keys(committee_for_iteration(e.schedule, it), tally)) {
    e.newly_final.insert(it);
  }
  return true;
}

// Floor and schedule, common to every kind.
bool admissible(Engine& e, uint64_t it) {
  if (it < e.floor) return false;
  if (!schedule_covers(e.schedule, it)) {
    e.beyond_schedule = true;
    return false;
  }
  return true;
}

}  // namespace

Engine engine_new(CommitteeSchedule schedule, KeyTable keys, SigningKey signing_key, uint16_t own_id) {
  return Engine{.schedule = std::move(schedule),
                .keys = std::move(keys),
                .signing_key = std::move(signing_key),
                .own_id = own_id};
}

bool engine_handle_proposal(Engine& e, const Proposal& p, const Hash32& h) {
  const uint64_t it = p.block.iteration;
  if (!admissible(e, it)) return false;
  if (it == 0) return false;
  if (p.block.proposer != leader_of(e.schedule, it)) return false;
  if (e.proposals.contains(h)) return false;
  // A notarized block is kept whatever the bounds: the chain builds on it. So is one that votes of
  // a third of the stake back (an honest voter among them): when a faulty leader splits the honest
  // votes, such a block may be notarized by others with the faulty voters' votes, and this voter
  // must hold it to follow them. Honest voters vote once per iteration, so few blocks qualify.
  const bool notarized = is_notarized(e, it, h);
  const bool exempt = notarized || backed_by_a_third(e, it, h);
  if (!exempt) {
    const auto* hashes = find_in(e.proposal_hashes, it);
    if (hashes != nullptr && hashes->size() >= kEngineProposalsPerIteration) return false;
  }
  const Hash32 digest = message_digest(e.schedule.chain_id, DigestKind::Proposal, it, h);
  if (!within_horizon(
          e, it, p.block.proposer, [&] { return digest; }, p.signature))
    return false;
  if (!verify_voter_signature(e.keys, p.block.proposer, digest, p.signature)) return false;
  if (!notarized) {
    const uint64_t size = proposal_encoded_size(p);
    if (!exempt && !make_room(e, p.block.proposer, it, size)) return false;
    e.open_proposal_bytes[p.block.proposer] += size;
  }
  e.proposal_hashes[it].insert(h);
  e.proposals.emplace(h, p);
  return true;
}

uint64_t engine_horizon(const Engine& e) { return saturating_add(std::max(e.iteration, e.reach), e.ahead_iterations); }

size_t proposal_encoded_size(const Proposal& p) {
  size_t size = kProposalBaseSize;
  for (const Bytes& tx : p.block.txs) size += 4 + tx.size();
  return size;
}

size_t engine_held_bytes(const Engine& e) {
  // Node overheads of the ordered containers are counted as 64 bytes each.
  constexpr size_t kNode = 64;
  size_t bytes = 0;
  for (const auto& [h, p] : e.proposals)
    bytes += kNode + sizeof(Proposal) + proposal_encoded_size(p) + 28 * p.block.txs.size();
  for (const auto& [it, hashes] : e.proposal_hashes) bytes += kNode + hashes.size() * (kNode + sizeof(Hash32));
  auto tallies = [&](const auto& m) {
    for (const auto& [key, tally] : m) bytes += kNode + sizeof(key) + tally.size() * (kNode + sizeof(Sig64));
  };
  tallies(e.vote_tally);
  tallies(e.timeout_tally);
  tallies(e.final_tally);
  bytes += (e.notarized.size() + e.finalized.size()) * (kNode + sizeof(Hash32));
  bytes += (e.voted.size() + e.timed_out.size() + e.proposed.size() + e.newly_final.size()) * kNode;
  bytes += e.highest_signed.size() * sizeof(uint64_t);
  return bytes;
}

bool engine_handle(Engine& e, const Message& m) {
  if (const auto* p = std::get_if<Proposal>(&m)) {
    // Floor and schedule come before hashing the block.
    const uint64_t it = p->block.iteration;
    if (it < e.floor) return false;
    if (!schedule_covers(e.schedule, it)) {
      e.beyond_schedule = true;
      return false;
    }
    if (it == 0 || p->block.proposer != leader_of(e.schedule, it)) return false;
    return engine_handle_proposal(e, *p, block_hash(p->block));
  }
  if (!admissible(e, message_iteration(m))) return false;
  if (const auto* v = std::get_if<Vote>(&m)) return handle_vote(e, *v);
  if (const auto* t = std::get_if<Timeout>(&m)) return handle_timeout(e, *t);
  return handle_final(e, std::get<Final>(m));
}

void engine_emit(Engine& e, Outbox& outbox, Message message) {
  engine_handle(e, message);
  outbox.emplace_back(std::move(message));
}

void engine_restore_own(Engine& e, const Message& m) {
  // The log is the voter's own record, kept short by compaction; whatever the horizon, the engine
  // must learn again what it signed and how far the committee got.
  e.restoring = true;
  const bool kept = engine_handle(e, m);
  e.restoring = false;
  if (!kept) return;
  if (message_signer(m) != e.own_id) return;
  const uint64_t it = message_iteration(m);
  if (std::holds_alternative<Proposal>(m)) e.proposed.insert(it);
  if (std::holds_alternative<Vote>(m)) e.voted.insert(it);
  if (std::holds_alternative<Timeout>(m)) e.timed_out.insert(it);
}

bool has_timeout_quorum(const Engine& e, uint64_t it) {
  const Tally* t = find_in(e.timeout_tally, it);
  return t != nullptr && has_quorum_of_keys(committee_for_iteration(e.schedule, it), *t);
}

namespace {

// Every iteration strictly between lo and hi has a timeout quorum. Stops at the first gap, so the
// cost is bounded by the timeout tallies held, not by the distance.
bool all_given_up_between(const Engine& e, uint64_t lo, uint64_t hi) {
  for (uint64_t j = lo + 1; j < hi; ++j) {
    if (!has_timeout_quorum(e, j)) return false;
  }
  return true;
}

struct Parent {
  Hash32 hash{};
  const Proposal* proposal = nullptr;  // none for the zero parent
};

// The newest notarized block below `it`, every iteration in between given up; the zero parent when
// every iteration below was given up.
std::optional<Parent> find_parent(const Engine& e, uint64_t it) {
  for (uint64_t j = it - 1; j >= 1; --j) {
    if (const Hash32* h = find_in(e.notarized, j)) {
      const Proposal* p = find_in(e.proposals, *h);
      if (p == nullptr) return std::nullopt;
      return Parent{*h, p};
    }
    if (!has_timeout_quorum(e, j)) return std::nullopt;
  }
  return Parent{};
}

bool try_propose(Engine& e, Outbox& outbox) {
  const uint64_t it = e.iteration;
  if (e.proposable.empty() && e.now_ms < saturating_add(e.started_ms, e.schedule.idle_ms)) return false;
  if (leader_of(e.schedule, it) != e.own_id) return false;
  if (it <= e.signed_through) return false;
  if (e.proposed.contains(it)) return false;
  const auto parent = find_parent(e, it);
  if (!parent) return false;

  e.proposed.insert(it);
  const uint64_t after_parent = parent->proposal ? saturating_add(parent->proposal->block.time, 1) : 1;
  // The block owns its bytes; the shared ones in proposable stay with whoever else holds them.
  std::vector<Bytes> txs;
  txs.reserve(e.proposable.size());
  for (const SharedTx& tx : e.proposable) txs.push_back(*tx);
  e.proposable.clear();
  Block block{it, parent->hash, e.own_id, std::max(e.wall_ms, after_parent), std::move(txs)};
  const Hash32 h = block_hash(block);
  Proposal p{std::move(block), e.signing_key.sign(message_digest(e.schedule.chain_id, DigestKind::Proposal, it, h))};
  engine_handle_proposal(e, p, h);
  outbox.emplace_back(Message(std::move(p)));
  return true;
}

bool try_vote(Engine& e, Outbox& outbox) {
  const uint64_t it = e.iteration;
  if (it <= e.signed_through) return false;
  if (!is_member(e.schedule, e.own_id, it)) return false;
  if (e.voted.contains(it) || e.timed_out.contains(it)) return false;
  if (!e.proposal_hashes.contains(it)) return false;
  const auto h = votable_proposal(e, it);
  if (!h) return false;
  e.voted.insert(it);
  engine_emit(e, outbox, sign_vote(e.signing_key, e.schedule.chain_id, e.own_id, it, *h));
  return true;
}

// Rules 3 and 4: once the current iteration or a later one is decided, sign a final where allowed,
// re-send the certificate of the iteration being left and move past the newest decided one.
bool try_advance(Engine& e, Outbox& outbox) {
  const uint64_t it = e.iteration;
  std::optional<uint64_t> decided;
  if (!e.notarized.empty() && e.notarized.rbegin()->first >= it) decided = e.notarized.rbegin()->first;
  for (auto t = e.timeout_tally.rbegin(); t != e.timeout_tally.rend() && t->first >= it; ++t) {
    if (decided && t->first <= *decided) break;
    if (has_quorum_of_keys(committee_for_iteration(e.schedule, t->first), t->second)) {
      decided = t->first;
      break;
    }
  }
  if (!decided || *decided == kMaxU64) return false;
  const uint64_t next = *decided + 1;
  if (!schedule_covers(e.schedule, next)) return false;

  if (const Hash32* h = find_in(e.notarized, it)) {
    const Hash32 hash = *h;
    if (it > e.signed_through && is_member(e.schedule, e.own_id, it) && !e.timed_out.contains(it)) {
      engine_emit(e, outbox, sign_final(e.signing_key, e.schedule.chain_id, e.own_id, it));
    }
    vote_certificate_messages(e, outbox, it, hash);
  } else if (has_timeout_quorum(e, it)) {
    timeout_certificate_messages(e, outbox, it);
  }
  e.iteration = next;
  e.started_ms = e.now_ms;
  return true;
}

template <class Map>
void drop_below(Map& m, uint64_t floor) {
  m.erase(m.begin(), m.lower_bound(floor));
}

void prune(Engine& e, uint64_t newest_final) {
  const uint64_t candidate = newest_final >= kEngineKeepIterations ? newest_final - kEngineKeepIterations : 0;
  if (candidate <= e.floor) return;
  e.floor = candidate;
  // Proposals first: whether one counts as open depends on notarized, pruned below.
  for (auto it = e.proposal_hashes.begin(); it != e.proposal_hashes.end() && it->first < e.floor;) {
    for (const Hash32& h : it->second) {
      auto p = e.proposals.find(h);
      if (p == e.proposals.end()) continue;
      if (!is_notarized(e, it->first, h)) release_open_bytes(e, p->second);
      e.proposals.erase(p);
    }
    it = e.proposal_hashes.erase(it);
  }
  drop_below(e.voted, e.floor);
  drop_below(e.timed_out, e.floor);
  drop_below(e.proposed, e.floor);
  drop_below(e.newly_final, e.floor);
  drop_below(e.timeout_tally, e.floor);
  drop_below(e.final_tally, e.floor);
  drop_below(e.notarized, e.floor);
  drop_below(e.finalized, e.floor);
  e.vote_tally.erase(e.vote_tally.begin(), e.vote_tally.lower_bound(std::make_pair(e.floor, Hash32{})));
}

}  // namespace

std::optional<Hash32> votable_proposal(const Engine& e, uint64_t it) {
  const auto* hashes = find_in(e.proposal_hashes, it);
  if (hashes == nullptr) return std::nullopt;
  for (const Hash32& h : *hashes) {
    const Proposal* p = find_in(e.proposals, h);
    if (p == nullptr) continue;
    uint64_t pi = 0;
    uint64_t pt = 0;
    if (p->block.parent == kZeroHash) {
      if (it == 0) continue;
    } else {
      const Proposal* q = find_in(e.proposals, p->block.parent);
      if (q == nullptr) continue;
      pi = q->block.iteration;
      const Hash32* n = find_in(e.notarized, pi);
      if (n == nullptr || *n != p->block.parent) continue;
      pt = q->block.time;
      if (pi >= it) continue;
    }
    if (pt >= p->block.time) continue;
    if (!all_given_up_between(e, pi, it)) continue;
    return h;
  }
  return std::nullopt;
}

void vote_certificate_messages(const Engine& e, Outbox& outbox, uint64_t it, const Hash32& hash) {
  if (const Proposal* p = find_in(e.proposals, hash)) outbox.emplace_back(Message(*p));
  if (const Tally* t = find_in(e.vote_tally, std::make_pair(it, hash))) {
    for (const auto& [voter, sig] : *t) outbox.emplace_back(Message(Vote{voter, it, hash, sig}));
  }
}

void timeout_certificate_messages(const Engine& e, Outbox& outbox, uint64_t it) {
  if (const Tally* t = find_in(e.timeout_tally, it)) {
    for (const auto& [voter, sig] : *t) outbox.emplace_back(Message(Timeout{voter, it, sig}));
  }
}

void engine_step(Engine& e, Outbox& outbox) {
  while (try_propose(e, outbox) || try_vote(e, outbox) || try_advance(e, outbox)) {
  }

  for (const auto& [it, h] : e.newly_notarized) outbox.emplace_back(Notarized{it, h});
  e.newly_notarized.clear();

  std::optional<uint64_t> newest;
  for (auto f = e.newly_final.begin(); f != e.newly_final.end();) {
    const Hash32* h = find_in(e.notarized, *f);
    if (h == nullptr) {
      ++f;  // finals came before the votes: reported once the notarized block is known
      continue;
    }
    Finalized out{Certificate{*f, {}, {}}, *h};
    if (const Tally* votes = find_in(e.vote_tally, std::make_pair(*f, *h))) {
      for (const auto& [voter, sig] : *votes) out.certificate.votes.push_back({voter, sig});
    }
    if (const Tally* finals = find_in(e.final_tally, *f)) {
      for (const auto& [voter, sig] : *finals) out.certificate.finals.push_back({voter, sig});
    }
    e.finalized.emplace(*f, *h);
    newest = *f;
    outbox.emplace_back(std::move(out));
    f = e.newly_final.erase(f);
  }
  if (newest) prune(e, *newest);
}

void engine_timeout(Engine& e, Outbox& outbox) {
  const uint64_t it = e.iteration;
  if (!is_member(e.schedule, e.own_id, it)) return;
  bool may = it > e.signed_through;
  if (!may && e.voted.contains(it)) {
    const Tally* finals = find_in(e.final_tally, it);
    may = finals == nullptr || !finals->contains(e.own_id);
  }
  if (!may) return;
  if (!e.timed_out.insert(it).second) return;
  const Timeout t = sign_timeout(e.signing_key, e.schedule.chain_id, e.own_id, it);
  outbox.emplace_back(Message(t));
  e.timeout_tally[it][e.own_id] = t.signature;
}

void engine_rebroadcast(const Engine& e, Outbox& outbox) {
  const uint64_t it = e.iteration;
  uint64_t newest_notarized = 1;
  if (auto n = e.notarized.upper_bound(it); n != e.notarized.begin()) newest_notarized = std::prev(n)->first;
  const uint64_t start = std::max<uint64_t>(1, std::min(it >= 4 ? it - 4 : 0, newest_notarized));

  // Only iterations that hold something can add to the outbox; visiting just those keeps a window
  // that reaches far back as cheap as a short one.
  std::set<uint64_t> window;
  auto collect = [&](const auto& m) {
    for (auto i = m.lower_bound(start); i != m.end() && i->first <= it; ++i) window.insert(i->first);
  };
  collect(e.notarized);
  collect(e.timeout_tally);
  collect(e.final_tally);
  for (auto i = e.vote_tally.lower_bound(std::make_pair(start, Hash32{}));
       i != e.vote_tally.end() && i->first.first <= it; ++i) {
    window.insert(i->first.first);
  }

  for (uint64_t j : window) {
    const Hash32* notarized = find_in(e.notarized, j);
    if (notarized) {
      vote_certificate_messages(e, outbox, j, *notarized);
    } else if (has_timeout_quorum(e, j)) {
      timeout_certificate_messages(e, outbox, j);
    }
    for (auto v = e.vote_tally.lower_bound(std::make_pair(j, Hash32{})); v != e.vote_tally.end() && v->first.first == j;
         ++v) {
      if (auto own = v->second.find(e.own_id); own != v->second.end()) {
        outbox.emplace_back(Message(Vote{e.own_id, j, v->first.second, own->second}));
      }
    }
    if (const Tally* t = find_in(e.timeout_tally, j)) {
      if (auto own = t->find(e.own_id); own != t->end())
        outbox.emplace_back(Message(Timeout{e.own_id, j, own->second}));
    }
    if (const Tally* f = find_in(e.final_tally, j)) {
      if (auto own = f->find(e.own_id); own != f->end()) outbox.emplace_back(Message(Final{e.own_id, j, own->second}));
    }
    if (notarized) {
      if (const Proposal* p = find_in(e.proposals, *notarized)) outbox.emplace_back(Message(*p));
    }
  }
  if (const auto* hashes = find_in(e.proposal_hashes, it)) {
    for (const Hash32& h : *hashes) {
      if (const Proposal* p = find_in(e.proposals, h)) outbox.emplace_back(Message(*p));
    }
  }
}

}  // namespace pb
