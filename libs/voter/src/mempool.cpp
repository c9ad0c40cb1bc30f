/*
 * Queues transactions in order of arrival and tracks which of them are claimed by proposals in
 * flight. places_ holds the queue, and known_ maps an id to its place number and claim count; a
 * number is base_ plus the index in places_. note_in_flight records ids by iteration,
 * mempool_claim_through turns them into claims, and delivery forgets the block's transactions
 * before it releases the claims up to its floor. A claimed transaction stays queued but is not
 * offered.
 */
#include "voter/mempool.hpp"

#include <algorithm>

#include "common/result.hpp"

namespace pb {
namespace {

// The front of the queue is cut off (moving the rest down) once it is at least this long and at
// least half the queue; gaps elsewhere are closed once there are this many and more than queued
// transactions. Both keep the work per forgotten transaction constant.
constexpr size_t kTidyAtLeast = 1024;

}  // namespace

std::vector<Hash32> Mempool::queued_ids() const {
  std::vector<Hash32> out;
  out.reserve(queued_);
  for (size_t i = front_; i < places_.size(); ++i)
    if (places_[i].tx) out.push_back(places_[i].tx.id());
  return out;
}

// The pointer reaches into places_, so use it before the next call that admits or removes
// transactions.
const SharedTx* Mempool::find(const Hash32& id) const {
  const Known* k = known_.find(id);
  if (k == nullptr || k->place == kNotQueued) return nullptr;
  return &places_[k->place - base_].tx;
}

std::optional<uint64_t> Mempool::first_seen(const Hash32& id) const {
  const Known* k = known_.find(id);
  if (k == nullptr || k->place == kNotQueued) return std::nullopt;
  return places_[k->place - base_].first_seen;
}

bool Mempool::claimed(const Hash32& id) const {
  const Known* k = known_.find(id);
  return k != nullptr && k->claims > 0;
}

// Leaves an empty place behind and moves nothing, so callers can go on walking by index; tidy
// closes the gaps later. With claims outstanding the index entry stays, because
// release_through_floor must still find it.
void Mempool::forget(uint64_t number) {
  Place& p = place(number);
  const Hash32 id = p.tx.id();
  Known* k = known_.find(id);
  PB_CHECK(k != nullptr && k->place == number, "a queued transaction lost its index entry");
  k->place = kNotQueued;
  if (k->claims == 0) known_.erase(id);
  bytes_ -= held_tx_bytes(p.tx);
  p = Place{};
  --queued_;
  ++gaps_;
}

void Mempool::tidy() {
  // Gaps that front_ passes are taken off gaps_, which so counts only those behind the first
  // queued transaction.
  while (front_ < places_.size() && !places_[front_].tx) {
    ++front_;
    --gaps_;
  }
  if (front_ == places_.size()) {
    base_ += places_.size();
    places_.clear();
    front_ = 0;
  } else if (front_ >= kTidyAtLeast && front_ * 2 >= places_.size()) {
    // Numbers survive the cut: with base_ 0 and front_ 1024, the transaction at index 1500 moves
    // to index 476, and the new base_ 1024 still gives 1500.
    places_.erase(places_.begin(), places_.begin() + static_cast<ptrdiff_t>(front_));
    base_ += front_;
    front_ = 0;
  }
  if (gaps_ < kTidyAtLeast || gaps_ <= queued_) return;
  std::vector<Place> kept;
  kept.reserve(queued_);
  const uint64_t new_base = base_ + places_.size();  // fresh numbers, so none is read twice
  for (size_t i = front_; i < places_.size(); ++i) {
    if (!places_[i].tx) continue;
    known_.find(places_[i].tx.id())->place = new_base + kept.size();
    kept.push_back(std::move(places_[i]));
  }
  places_ = std::move(kept);
  base_ = new_base;
  front_ = 0;
  gaps_ = 0;
}

bool Mempool::count_claims(std::span<const Hash32> ids) {
  bool queued = false;
  for (const Hash32& id : ids) {
    // An id that is not queued gets an entry too, so that its transaction starts out claimed if it
    // is admitted later.
    Known* k = known_.try_emplace(id).first;
    if (k->claims++ == 0 && k->place != kNotQueued) {
      place(k->place).claimed = true;
      queued = true;
    }
  }
  return queued;
}

// Drops the iterations up to the delivered floor. With the floor at 5 and claims counted through
// 3, iterations 3, 4 and 5 are all erased, but only the ids of 3 have a count to give back.
void Mempool::release_through_floor() {
  auto end = in_flight_.upper_bound(delivered_floor_);
  for (auto it = in_flight_.begin(); it != end; ++it) {
    if (it->first > claims_through_) continue;  // never counted
    for (const Hash32& id : it->second) {
      Known* k = known_.find(id);
      PB_CHECK(k != nullptr && k->claims > 0, "a claim in flight lost its count");
      if (--k->claims > 0) continue;
      if (k->place == kNotQueued)
        known_.erase(id);
      else
        place(k->place).claimed = false;
    }
  }
  in_flight_.erase(in_flight_.begin(), end);
}

bool mempool_admit(Mempool& pool, EngineHost& host, SharedTx tx, uint64_t now_ms) {
  if (pool.queued_ >= kMempoolLimit) return false;
  const size_t bytes = held_tx_bytes(tx);
  // The min keeps the subtraction from wrapping when more than the limit is held. With a limit of
  // 100 and 90 held, 10 bytes still fit and 11 do not.
  if (bytes > pool.byte_limit_ - std::min(pool.bytes_, pool.byte_limit_)) return false;
  if (!host.check_tx(tx)) return false;
  // The entry may exist already, either queued, which makes this a duplicate, or with claims
  // alone, in which case the new place starts claimed.
  Mempool::Known* k = pool.known_.try_emplace(tx.id()).first;
  if (k->place != Mempool::kNotQueued) return false;
  k->place = pool.base_ + pool.places_.size();
  pool.bytes_ += bytes;
  pool.places_.push_back(Mempool::Place{std::move(tx), now_ms, k->claims > 0});
  ++pool.queued_;
  return true;
}

std::vector<SharedTx> mempool_offer(Mempool& pool, EngineHost& host, uint64_t gather_ms, uint64_t now_ms) {
  // The candidates: queued and unclaimed, front to back.
  std::vector<SharedTx> candidates;
  uint64_t oldest = UINT64_MAX;
  for (size_t i = pool.front_; i < pool.places_.size(); ++i) {
    const Mempool::Place& p = pool.places_[i];
    if (!p.tx || p.claimed) continue;
    candidates.push_back(p.tx);
    oldest = std::min(oldest, p.first_seen);
  }
  // A full offer is due at once, a smaller one when its oldest candidate has waited gather_ms:
  // first seen at 1000 with a gather time of 50, it is due at 1050. Until then the host is asked
  // with an empty list.
  bool due = candidates.size() >= kOfferCount;
  // Written so that a first_seen near the top of the range cannot overflow the sum.
  if (!due && !candidates.empty()) due = now_ms >= oldest && now_ms - oldest >= gather_ms;
  if (!due) candidates.clear();
  return host.select_txs(candidates);
}

void note_in_flight(Mempool& pool, uint64_t iteration, std::span<const Hash32> tx_ids) {
  if (iteration <= pool.delivered_floor_) return;
  auto& ids = pool.in_flight_[iteration];
  ids.insert(ids.end(), tx_ids.begin(), tx_ids.end());
  // mempool_claim_through starts above claims_through_ and would not come back to this iteration,
  // so its ids are counted here.
  if (iteration <= pool.claims_through_) pool.count_claims(tx_ids);
}

bool mempool_claim_through(Mempool& pool, uint64_t iteration) {
  if (iteration <= pool.claims_through_) return false;
  bool changed = false;
  for (auto it = pool.in_flight_.upper_bound(pool.claims_through_);
       it != pool.in_flight_.end() && it->first <= iteration; ++it) {
    // count_claims stands first so that it runs for each iteration; the other way round, the first
    // change would skip the counting of the rest.
    changed = pool.count_claims(it->second) || changed;
  }
  pool.claims_through_ = iteration;
  return changed;
}

void note_in_flight(Mempool& pool, const Proposal& proposal) {
  if (proposal.block.iteration <= pool.delivered_floor()) return;
  note_in_flight(pool, proposal.block.iteration, tx_ids(proposal.block.txs));
}

void mempool_remove_delivered(Mempool& pool, uint64_t iteration, std::span<const Hash32> tx_ids) {
  if (pool.queued_ > 0) {
    for (const Hash32& id : tx_ids) {
      const Mempool::Known* k = pool.known_.find(id);
      if (k != nullptr && k->place != Mempool::kNotQueued) pool.forget(k->place);
    }
  }
  // Delivery of an older iteration must not lower the floor, or note_in_flight would again accept
  // iterations already released.
  pool.delivered_floor_ = std::max(pool.delivered_floor_, iteration);
  pool.release_through_floor();
  pool.tidy();
}

void mempool_remove_delivered(Mempool& pool, const Block& block) {
  std::vector<Hash32> ids;
  // An empty pool has nothing to forget, which saves the hashing; the floor and the claims still
  // move on, from the ids noted earlier.
  if (!pool.empty()) ids = tx_ids(block.txs);
  mempool_remove_delivered(pool, block.iteration, ids);
}

bool mempool_recheck_one(Mempool& pool, EngineHost& host, const Hash32& id) {
  const Mempool::Known* k = pool.known_.find(id);
  if (k == nullptr || k->place == Mempool::kNotQueued) return false;
  const uint64_t number = k->place;
  if (host.check_tx(pool.place(number).tx)) return true;
  pool.forget(number);
  pool.tidy();
  return false;
}

void mempool_recheck(Mempool& pool, EngineHost& host) {
  // Places do not move while the walk forgets; the gaps are closed after it.
  for (size_t i = pool.front_; i < pool.places_.size(); ++i) {
    const SharedTx& tx = pool.places_[i].tx;
    if (tx && !host.check_tx(tx)) pool.forget(pool.base_ + i);
  }
  pool.tidy();
}

}  // namespace pb
