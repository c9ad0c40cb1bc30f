#include "voter/delivery.hpp"

#include <algorithm>

#include "agreement/certificate.hpp"
#include "agreement/checkpoint.hpp"
#include "voter/committee_install.hpp"
#include "voter/state_files.hpp"

namespace pb {
namespace {

std::string delivered_path(const Voter& voter) { return voter.config.state_path + ".delivered"; }

// With rotation, asks the host for the committees of the periods up to the one after b's, in turn,
// stopping at the first it cannot tell yet.
void fetch_committees(Voter& voter, const Block& b) {
  DeliveryState& d = voter.delivery;
  if (!d.rotation_period) return;
  const uint64_t period = (b.iteration == 0 ? 0 : b.iteration - 1) / *d.rotation_period;
  while (d.known_periods < period + 2) {
    auto committee = voter.host.committee_for_period(d.known_periods);
    if (!committee) break;
    d.new_committees.push_back(std::move(*committee));
    ++d.known_periods;
  }
}

// tx_ids are those of b's transactions when known, else null. `copy` is the engine's proposal of
// a block the block store does not hold, kept in the delivered window from here on.
void apply_one(Voter& voter, const Block& b, const Hash32& hash, const std::vector<Hash32>* tx_ids,
               const std::optional<Certificate>& certificate, const Proposal* copy = nullptr) {
  DeliveryState& d = voter.delivery;
  fetch_committees(voter, b);
  ++d.delivered_height;
  voter.host.apply_block(d.delivered_height, b, certificate);
  d.newly_delivered.emplace_back(d.delivered_height, hash);
  if (tx_ids)
    mempool_remove_delivered(voter.mempool, b.iteration, *tx_ids);
  else
    mempool_remove_delivered(voter.mempool, b);
  d.delivered_hashes.insert(hash, d.delivered_height);
  d.delivered_hash = hash;
  // Last: the window may drop the oldest blocks, b among them when the bounds are tiny.
  d.block_store.delivered(hash, b.iteration, copy);
}

std::optional<Certificate> take_certificate(DeliveryState& d, const Hash32& hash) {
  auto node = d.certificates.extract(hash);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Finalizations of blocks delivered already (the state log replayed after a restart, re-sent
// certificates) leave certificates that no walk takes out. Every block still to be delivered lies
// above the delivered one, and iterations rise along a chain, so a certificate at or below the
// delivered block's iteration is never needed again.
void forget_certificates_through(DeliveryState& d, std::optional<uint64_t> iteration) {
  if (!iteration) return;
  std::erase_if(d.certificates, [&](const auto& entry) { return entry.second.iteration <= *iteration; });
}

Frame request_frame(FrameType type, uint16_t own_id, ByteView tail) {
  Bytes body;
  auto id = be16_bytes(own_id);
  body.insert(body.end(), id.begin(), id.end());
  body.insert(body.end(), tail.begin(), tail.end());
  return make_frame(type, body);
}

}  // namespace

bool store_proposal(DeliveryState& d, const Hash32& hash, Proposal proposal, std::vector<Hash32> tx_ids, bool needed) {
  return d.block_store.keep(hash, std::move(proposal), std::move(tx_ids), needed) != BlockStore::Kept::refused;
}

void record_certificate(DeliveryState& d, const Hash32& hash, Certificate certificate) {
  if (!d.certificates.contains(hash) && d.certificates.size() >= kPendingCertificates) {
    // Full only while delivery is stuck far behind: the oldest block then goes without its own.
    auto oldest = std::min_element(d.certificates.begin(), d.certificates.end(), [](const auto& a, const auto& b) {
      return a.second.iteration < b.second.iteration;
    });
    if (oldest->second.iteration >= certificate.iteration) return;
    d.certificates.erase(oldest);
  }
  d.certificates.insert_or_assign(hash, std::move(certificate));
}

std::optional<Hash32> deliver_finalized(Voter& voter) {
  DeliveryState& d = voter.delivery;
  if (!d.finalized_pending) return std::nullopt;
  struct Link {
    Hash32 hash;
    const Proposal* proposal;
    const std::vector<Hash32>* tx_ids;  // null for a block only the engine holds
  };
  std::vector<Link> chain;
  Hash32 h = d.finalized_hash;
  while (h != kZeroHash && !d.delivered_hashes.contains(h)) {
    if (const StoredProposal* s = d.block_store.find(h)) {
      chain.push_back({h, &s->proposal, &s->tx_ids});
    } else if (auto p = voter.engine.proposals.find(h); p != voter.engine.proposals.end()) {
      // The block store refused it (its proposer's share was full), the engine kept it.
      chain.push_back({h, &p->second, nullptr});
    } else {
      d.stuck_since_ms = d.stuck_since_ms.value_or(voter.clock->now_ms());
      return h;
    }
    h = chain.back().proposal->block.parent;
  }
  d.stuck_since_ms.reset();
  // The iteration of the newest block known to be delivered or an ancestor of it, when known.
  std::optional<uint64_t> settled;
  if (auto it = d.certificates.find(d.finalized_hash); it != d.certificates.end()) settled = it->second.iteration;
  // A walk that ends below the delivered block (at the zero parent after something was delivered,
  // or at a block delivered before the last one) is of a block that is no descendant of it: an
  // ancestor finalized again (re-sent after a restart). Following it would deliver old blocks again
  // at new heights.
  const bool below = h == kZeroHash ? d.delivered_height > 0 : d.delivered_hashes.height_of(h) != d.delivered_height;
  if (below && !chain.empty()) {
    forget_certificates_through(d, settled);
    d.finalized_pending = false;
    return std::nullopt;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // The engine's copy is kept in the window only when the block store holds nothing of it.
    apply_one(voter, it->proposal->block, it->hash, it->tx_ids, take_certificate(d, it->hash),
              it->tx_ids == nullptr ? it->proposal : nullptr);
  }
  if (!chain.empty()) write_delivered_file(delivered_path(voter), d.delivered_height, d.delivered_hash);
  d.finalized_pending = false;
  if (!chain.empty()) settled = d.block_store.delivered_iteration();
  forget_certificates_through(d, settled);
  return std::nullopt;
}

void install_rotated_committee(Voter& voter, const RotatedCommittee& committee) {
  for (const auto& [id, key] : committee.keys) voter.delivery.checkpoint_keys[id].push_back(key);
  Outbox outbox = install_committee(committee, voter.engine, voter.senders, *voter.admission, voter.config.own_id,
                                    voter.config.chain_id);
  persist_and_send(voter, outbox);
}

void install_new_committees(Voter& voter) {
  auto committees = std::move(voter.delivery.new_committees);
  voter.delivery.new_committees.clear();
  for (const auto& c : committees) install_rotated_committee(voter, c);
}

void request_sync(Voter& voter) {
  DeliveryState& d = voter.delivery;
  const bool beyond = voter.engine.beyond_schedule;
  voter.engine.beyond_schedule = false;
  const uint64_t now = voter.clock->now_ms();
  // Kept replies whose first block was delivered some other way are done with.
  std::erase_if(d.sync_kept, [&](const KeptSyncReply& k) {
    const bool done = d.delivered_hashes.contains(k.hashes.front());
    if (done) d.sync_kept_bytes -= k.bytes;
    return done;
  });
  const auto ask = [&](uint64_t height) {
    const size_t n = voter.senders.size();
    for (size_t tries = 0; tries < n; ++tries) {
      d.sync_cursor = (d.sync_cursor + 1) % n;
      if (voter.senders.has(d.sync_cursor)) {
        voter.senders.send_to(d.sync_cursor,
                              request_frame(FrameType::SyncRequest, voter.config.own_id, be64_bytes(height)));
        return;
      }
    }
  };
  if (d.sync_more) {
    // Catching up: the window moves on with the delivered height.
    d.sync_more = false;
    d.sync_asked_through = std::max(d.sync_asked_through, d.delivered_height);
    for (; d.sync_asked_through < d.delivered_height + kSyncAhead; ++d.sync_asked_through) ask(d.sync_asked_through);
    return;
  }
  // A walk stuck this long asks for blocks the others have let go of: the host's sync source
  // keeps every finalized block.
  const bool stuck = d.stuck_since_ms && now - *d.stuck_since_ms >= kSyncWhenStuckMs;
  if (!((d.rotation_period && beyond) || stuck)) return;
  if (now < d.next_sync_ms || (d.last_sync_progress_ms != 0 && now < d.last_sync_progress_ms + kSyncGapMs)) return;
  d.next_sync_ms = now + kSyncGapMs;
  // Asked again from the delivered height: a lost reply of the window is asked for here.
  d.sync_asked_through = d.delivered_height + 1;
  ask(d.delivered_height);
}

void sign_checkpoints(Voter& voter) {
  DeliveryState& d = voter.delivery;
  auto work = std::move(d.checkpoint_pending);
  work.insert(work.end(), d.newly_delivered.begin(), d.newly_delivered.end());
  d.newly_delivered.clear();
  std::vector<std::pair<uint64_t, Hash32>> kept;
  for (const auto& [height, hash] : work) {
    CheckpointRoots r = voter.host.checkpoint_roots(height);
    switch (r.state) {
      case CheckpointRoots::State::ready: {
        const CheckpointRootList roots{hash, r.roots[0], r.roots[1], r.roots[2]};
        const Sig64 sig = sign_checkpoint(voter.engine.signing_key, voter.config.chain_id, height, roots);
        const CheckpointBytes record = encode_checkpoint(height, roots, voter.config.own_id, sig);
        voter.host.store_checkpoint(voter.config.own_id, record);
        voter.senders.send_all(make_frame(FrameType::Checkpoint, record));
        break;
      }
      case CheckpointRoots::State::not_yet:
        if (d.delivered_height < height + kCheckpointPatience) kept.emplace_back(height, hash);
        break;
      case CheckpointRoots::State::disabled: break;
    }
  }
  d.checkpoint_pending = std::move(kept);
}

void request_block(Voter& voter, const Hash32& missing) {
  DeliveryState& d = voter.delivery;
  const uint64_t now = voter.clock->now_ms();
  if (d.awaited_block == missing && now < d.last_request_ms + kBlockRequestGapMs) return;
  const size_t n = voter.senders.size();
  if (n == 0) return;
  d.request_cursor = (d.request_cursor + 1) % n;
  if (d.request_cursor == voter.config.own_id) d.request_cursor = (d.request_cursor + 1) % n;
  voter.senders.send_to(d.request_cursor, request_frame(FrameType::BlockRequest, voter.config.own_id, missing));
  d.awaited_block = missing;
  d.last_request_ms = now;
}

void delivery_steps(Voter& voter, uint64_t height_before) {
  std::optional<Hash32> missing = deliver_finalized(voter);
  install_new_committees(voter);
  request_sync(voter);
  if (voter.delivery.delivered_height != height_before) {
    mempool_recheck(voter.mempool, voter.host);
    voter.mempool_dirty = true;
  }
  sign_checkpoints(voter);
  if (missing) request_block(voter, *missing);
}

void handle_sync_reply(Voter& voter, SyncReplyEvent reply) {
  DeliveryState& d = voter.delivery;
  if (reply.blocks.empty() || !reply.certificate) return;
  std::vector<Hash32> hashes;
  hashes.reserve(reply.blocks.size());
  for (size_t i = 0; i < reply.blocks.size(); ++i) {
    if (i > 0 && reply.blocks[i].parent != hashes.back()) return;
    hashes.push_back(block_hash(reply.blocks[i]));
  }
  if (d.delivered_hashes.contains(hashes.front())) return;
  const bool follows = reply.blocks.front().parent == d.delivered_hash;
  // A reply that does not follow yet is kept only when room is left, so its proof is checked last.
  size_t bytes = 0;
  if (!follows) {
    if (d.sync_kept.size() >= kSyncKeptReplies) return;
    for (const Block& b : reply.blocks) {
      bytes += 256;
      for (const Bytes& tx : b.txs) bytes += tx.size();
    }
    if (bytes > kSyncKeptBytes - d.sync_kept_bytes) return;
  }
  if (!certificate_proves(voter.engine.schedule, voter.engine.keys, *reply.certificate, hashes.back())) return;
  if (!follows) {
    d.sync_kept_bytes += bytes;
    d.sync_kept.push_back(KeptSyncReply{std::move(reply), std::move(hashes), bytes});
    return;
  }
  const auto apply = [&](const SyncReplyEvent& r, const std::vector<Hash32>& h) {
    for (size_t i = 0; i < r.blocks.size(); ++i) {
      const bool last = i + 1 == r.blocks.size();
      apply_one(voter, r.blocks[i], h[i], nullptr, last ? r.certificate : std::nullopt);
    }
  };
  apply(reply, hashes);
  // Kept replies that follow now, in turn; those whose first block is delivered are done with.
  for (bool more = true; more;) {
    more = false;
    for (auto it = d.sync_kept.begin(); it != d.sync_kept.end();) {
      const bool linked = it->reply.blocks.front().parent == d.delivered_hash;
      if (linked) apply(it->reply, it->hashes);
      if (linked || d.delivered_hashes.contains(it->hashes.front())) {
        d.sync_kept_bytes -= it->bytes;
        it = d.sync_kept.erase(it);
        more = more || linked;
      } else {
        ++it;
      }
    }
  }
  write_delivered_file(delivered_path(voter), d.delivered_height, d.delivered_hash);
  mempool_recheck(voter.mempool, voter.host);
  d.sync_more = true;
  d.next_sync_ms = 0;
  d.last_sync_progress_ms = voter.clock->now_ms();
  voter.mempool_dirty = true;
}

void handle_checkpoint(Voter& voter, const CheckpointEvent& checkpoint) {
  auto record = verify_checkpoint(checkpoint.record, voter.config.chain_id, voter.delivery.checkpoint_keys);
  if (record && record->voter != voter.config.own_id) voter.host.store_checkpoint(record->voter, checkpoint.record);
}

}  // namespace pb
