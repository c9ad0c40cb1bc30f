#include "voter/mempool.hpp"

#include <algorithm>

#include "common/hash.hpp"

namespace pb {
namespace {

// Keeps in queue and first_seen only the ids still in tx_by_id.
void prune_to_bytes(Mempool& pool) {
  if (pool.tx_by_id.size() == pool.queue.size()) return;  // nothing was forgotten
  std::erase_if(pool.queue, [&](const Hash32& id) { return !pool.tx_by_id.contains(id); });
  std::erase_if(pool.first_seen, [&](const auto& entry) { return !pool.tx_by_id.contains(entry.first); });
}

}  // namespace

bool mempool_admit(Mempool& pool, EngineHost& host, SharedTx tx, uint64_t now_ms) {
  if (pool.queue.size() >= kMempoolLimit) return false;
  if (!host.check_tx(*tx)) return false;
  Hash32 id = blake3(*tx);
  if (!pool.tx_by_id.try_emplace(id, std::move(tx)).second) return false;
  pool.queue.push_back(id);
  pool.first_seen[id] = now_ms;
  return true;
}

std::optional<Hash32> UnclaimedTxs::next_unclaimed_tx() {
  while (pos_ < queue_.size()) {
    const Hash32& id = queue_[pos_++];
    if (!claimed_.contains(id)) return id;
  }
  return std::nullopt;
}

std::vector<SharedTx> mempool_offer(Mempool& pool, EngineHost& host, uint64_t gather_ms, uint64_t now_ms) {
  DigestSet claimed;
  for (const auto& [iteration, ids] : pool.in_flight) claimed.insert(ids.begin(), ids.end());

  std::vector<Hash32> candidates;
  UnclaimedTxs walk(pool.queue, claimed);
  while (auto id = walk.next_unclaimed_tx()) candidates.push_back(*id);

  bool due = candidates.size() >= kOfferCount;
  if (!due && !candidates.empty()) {
    uint64_t oldest = UINT64_MAX;
    for (const auto& id : candidates) oldest = std::min(oldest, pool.first_seen.at(id));
    // Written so that a first_seen near the top of the range cannot overflow the sum.
    due = now_ms >= oldest && now_ms - oldest >= gather_ms;
  }
  std::vector<SharedTx> offered;
  if (due) {
    offered.reserve(candidates.size());
    for (const auto& id : candidates) offered.push_back(pool.tx_by_id.at(id));
  }
  return host.select_txs(offered);
}

void note_in_flight(Mempool& pool, const Proposal& proposal) {
  uint64_t iteration = proposal.block.iteration;
  if (iteration <= pool.delivered_floor) return;
  auto& ids = pool.in_flight[iteration];
  for (const auto& tx : proposal.block.txs) ids.push_back(blake3(tx));
}

void mempool_remove_delivered(Mempool& pool, const Block& block) {
  if (!pool.tx_by_id.empty())
    for (const auto& tx : block.txs) pool.tx_by_id.erase(blake3(tx));
  prune_to_bytes(pool);
  pool.delivered_floor = std::max(pool.delivered_floor, block.iteration);
  pool.in_flight.erase(pool.in_flight.begin(), pool.in_flight.upper_bound(pool.delivered_floor));
}

bool mempool_recheck_one(Mempool& pool, EngineHost& host, const Hash32& id) {
  auto it = pool.tx_by_id.find(id);
  if (it == pool.tx_by_id.end()) return false;
  if (host.check_tx(*it->second)) return true;
  pool.tx_by_id.erase(it);
  return false;
}

void mempool_recheck(Mempool& pool, EngineHost& host) {
  std::erase_if(pool.queue, [&](const Hash32& id) { return !mempool_recheck_one(pool, host, id); });
  std::erase_if(pool.first_seen, [&](const auto& entry) { return !pool.tx_by_id.contains(entry.first); });
}

}  // namespace pb
