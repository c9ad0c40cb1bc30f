#include "voter/block_store.hpp"

#include <algorithm>

#include "agreement/engine.hpp"
#include "common/result.hpp"

namespace pb {

size_t BlockStore::stored_bytes(const Proposal& proposal, size_t tx_ids) {
  // A transaction's bytes live in a vector of their own: its record and the allocator's header.
  constexpr size_t kPerTx = sizeof(Bytes) + 16;
  return proposal_encoded_size(proposal) + proposal.block.txs.size() * kPerTx + tx_ids * sizeof(Hash32);
}

BlockStore::Kept BlockStore::keep(const Hash32& hash, Proposal proposal, std::vector<Hash32> tx_ids, bool needed) {
  if (auto held = entries_.find(hash); held != entries_.end()) {
    // Same block, so the same bytes and proposer; a copy with another signature (an unverified
    // block reply's) gives way to this one, which the caller has from its engine or its peers.
    Entry& e = held->second;
    if (e.stored.proposal.signature != proposal.signature) {
      e.stored.proposal.signature = proposal.signature;
      if (e.reply) reply_bytes_ -= e.reply->size();
      e.reply = nullptr;
    }
    return Kept::held_already;
  }
  const uint64_t iteration = proposal.block.iteration;
  if (iteration <= delivered_iteration_) return Kept::refused;
  const size_t bytes = stored_bytes(proposal, tx_ids.size());
  if (pending_blocks() >= limits_.pending_blocks || pending_bytes_ + bytes > limits_.pending_bytes)
    return Kept::refused;
  const uint16_t proposer = proposal.block.proposer;
  size_t& share = pending_by_proposer_[proposer];
  if (!needed && share + bytes > limits_.pending_bytes_per_proposer) {
    if (share == 0) pending_by_proposer_.erase(proposer);
    return Kept::refused;
  }
  share += bytes;
  pending_bytes_ += bytes;
  pending_by_iteration_[iteration].push_back(hash);
  entries_.emplace(hash, Entry{StoredProposal{std::move(proposal), std::move(tx_ids)}, bytes, false, nullptr});
  return Kept::stored;
}

const StoredProposal* BlockStore::find(const Hash32& hash) const {
  auto it = entries_.find(hash);
  return it == entries_.end() ? nullptr : &it->second.stored;
}

const StoredProposal* BlockStore::find_pending_equal(const Proposal& proposal, Hash32& hash) const {
  auto hashes = pending_by_iteration_.find(proposal.block.iteration);
  if (hashes == pending_by_iteration_.end()) return nullptr;
  for (const Hash32& h : hashes->second) {
    auto it = entries_.find(h);
    if (it == entries_.end()) continue;
    const Proposal& stored = it->second.stored.proposal;
    // The signature differs between any two proposals of one leader, so it settles most misses.
    if (stored.signature == proposal.signature && stored == proposal) {
      hash = h;
      return &it->second.stored;
    }
  }
  return nullptr;
}

Frame BlockStore::reply_frame(const Hash32& hash) {
  auto it = entries_.find(hash);
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  if (!e.reply) {
    e.reply = make_frame(FrameType::BlockReply, encode_message(e.stored.proposal));
    reply_bytes_ += e.reply->size();
    reply_order_.push_back(hash);
    while (reply_order_.size() > kCachedReplies) {
      auto old = entries_.find(reply_order_.front());
      reply_order_.pop_front();
      if (old != entries_.end() && old->second.reply) {
        reply_bytes_ -= old->second.reply->size();
        old->second.reply = nullptr;
      }
    }
  }
  return e.reply;
}

void BlockStore::erase(DigestMap<Entry>::iterator it) {
  Entry& e = it->second;
  if (e.reply) reply_bytes_ -= e.reply->size();
  if (e.delivered) {
    delivered_bytes_ -= e.bytes;
  } else {
    pending_bytes_ -= e.bytes;
    auto share = pending_by_proposer_.find(e.stored.proposal.block.proposer);
    PB_CHECK(share != pending_by_proposer_.end() && share->second >= e.bytes, "pending bytes lost count");
    share->second -= e.bytes;
    if (share->second == 0) pending_by_proposer_.erase(share);
  }
  entries_.erase(it);
}

void BlockStore::drop_pending_through(uint64_t iteration) {
  auto end = pending_by_iteration_.upper_bound(iteration);
  for (auto i = pending_by_iteration_.begin(); i != end; ++i) {
    for (const Hash32& h : i->second) {
      auto it = entries_.find(h);
      if (it != entries_.end() && !it->second.delivered) erase(it);
    }
  }
  pending_by_iteration_.erase(pending_by_iteration_.begin(), end);
}

void BlockStore::delivered(const Hash32& hash, uint64_t iteration, const Proposal* copy) {
  auto it = entries_.find(hash);
  if (it != entries_.end() && !it->second.delivered) {
    Entry& e = it->second;
    // Leaves the pending accounts (its index entry goes with the iteration below) for the window.
    const size_t bytes = e.bytes;
    pending_bytes_ -= bytes;
    auto share = pending_by_proposer_.find(e.stored.proposal.block.proposer);
    PB_CHECK(share != pending_by_proposer_.end() && share->second >= bytes, "pending bytes lost count");
    share->second -= bytes;
    if (share->second == 0) pending_by_proposer_.erase(share);
    e.delivered = true;
    delivered_bytes_ += bytes;
    delivered_order_.push_back(hash);
  } else if (it == entries_.end() && copy != nullptr) {
    const size_t bytes = stored_bytes(*copy, 0);
    // Its transactions' ids served claims and the mempool, both done with by now.
    entries_.emplace(hash, Entry{StoredProposal{*copy, {}}, bytes, true, nullptr});
    delivered_bytes_ += bytes;
    delivered_order_.push_back(hash);
  }
  delivered_iteration_ = std::max(delivered_iteration_, iteration);
  drop_pending_through(delivered_iteration_);
  while (!delivered_order_.empty() &&
         (delivered_order_.size() > limits_.delivered_blocks || delivered_bytes_ > limits_.delivered_bytes)) {
    auto oldest = entries_.find(delivered_order_.front());
    delivered_order_.pop_front();
    if (oldest != entries_.end()) erase(oldest);
  }
}

std::vector<Hash32> BlockStore::hashes() const {
  std::vector<Hash32> out;
  out.reserve(entries_.size());
  for (const auto& [h, e] : entries_) out.push_back(h);
  return out;
}

void DeliveredRecord::insert(const Hash32& hash, uint64_t height) {
  auto [it, inserted] = heights_.insert_or_assign(hash, height);
  if (!inserted) return;
  order_.push_back(hash);
  while (order_.size() > capacity_) {
    heights_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<uint64_t> DeliveredRecord::height_of(const Hash32& hash) const {
  auto it = heights_.find(hash);
  if (it == heights_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pb
