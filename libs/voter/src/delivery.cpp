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
  d.unmarked.emplace_back(d.delivered_height, hash);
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
  d.finalized_pending = false;
  if (!chain.empty()) settled = d.block_store.delivered_iteration();
  forget_certificates_through(d, settled);
  return std::nullopt;
}

void mark_durable(Voter& voter) {
  DeliveryState& d = voter.delivery;
  const uint64_t durable = std::min(d.delivered_height, voter.host.durable_height());
  if (durable <= d.marked_height) return;
  std::optional<std::pair<uint64_t, Hash32>> newest;
  while (!d.unmarked.empty() && d.unmarked.front().first <= durable) {
    newest = d.unmarked.front();
    d.unmarked.pop_front();
  }
  if (!newest) return;
  if (d.mark_writer)
    d.mark_writer->post(newest->first, newest->second);
  else
    write_delivered_file(delivered_path(voter), newest->first, newest->second);
  d.marked_height = newest->first;
  mempool_recheck(voter.mempool, voter.host);
  voter.mempool_dirty = true;
}

void deliver_stored_blocks(Voter& voter) {
  DeliveryState& d = voter.delivery;
  const uint64_t before = d.delivered_height;
  for (;;) {
    const std::vector<StoredBlock> stored =
        voter.host.blocks_after(d.delivered_height, kStoredBlocksPerRead, kStoredBytesPerRead);
    if (stored.empty()) break;
    bool followed = true;
    for (const StoredBlock& s : stored) {
      // The host stores only what this voter delivered, so a break in the chain is damage the next
      // start should not build on: delivery goes on from the last block that follows.
      if (s.block.parent != d.delivered_hash) {
        followed = false;
        break;
      }
      ++d.delivered_height;
      d.delivered_hash = block_hash(s.block);
      d.delivered_hashes.insert(d.delivered_hash, d.delivered_height);
    }
    if (!followed) break;
  }
  if (d.delivered_height == before) return;
  write_delivered_file(delivered_path(voter), d.delivered_height, d.delivered_hash);
  d.marked_height = d.delivered_height;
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

namespace {

// The blocks of the kept replies that follow the delivered block one after the other: heights
// above the delivered one that need not be asked for again.
uint64_t kept_run(const DeliveryState& d) {
  uint64_t blocks = 0;
  Hash32 cur = d.delivered_hash;
  for (size_t steps = 0; steps < d.sync_kept.size(); ++steps) {
    auto next = std::find_if(d.sync_kept.begin(), d.sync_kept.end(),
                             [&](const KeptSyncReply& k) { return k.reply.blocks.front().parent == cur; });
    if (next == d.sync_kept.end()) break;
    blocks += next->hashes.size();
    cur = next->hashes.back();
  }
  return blocks;
}

}  // namespace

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
    d.sync_asked_through = std::max(d.sync_asked_through, d.delivered_height + kept_run(d));
    for (; d.sync_asked_through < d.delivered_height + kSyncAhead; ++d.sync_asked_through) ask(d.sync_asked_through);
    return;
  }
  // A walk stuck this long asks for blocks the others have let go of: the host's sync source
  // keeps every finalized block.
  const bool stuck = d.stuck_since_ms && now - *d.stuck_since_ms >= kSyncWhenStuckMs;
  if (!((d.rotation_period && beyond) || stuck)) return;
  if (now < d.next_sync_ms || (d.last_sync_progress_ms != 0 && now < d.last_sync_progress_ms + kSyncGapMs)) return;
  d.next_sync_ms = now + kSyncGapMs;
  // Asked again from the first height no kept reply holds: a lost reply of the window, or the
  // next part of a run a frame could not carry, is asked for here.
  const uint64_t from = d.delivered_height + kept_run(d);
  d.sync_asked_through = from + 1;
  ask(from);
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

void delivery_steps(Voter& voter) {
  release_synced_finalizations(voter.signed_state, voter.delivery);
  std::optional<Hash32> missing = deliver_finalized(voter);
  install_new_committees(voter);
  request_sync(voter);
  mark_durable(voter);
  sign_checkpoints(voter);
  if (missing) request_block(voter, *missing);
}

namespace {

// Applies the kept segments that now follow the delivered block, as far as a certificate proves
// them: from the delivered block, segment after segment by parent links, up to the last segment of
// that path whose last block carries a proven certificate (each block before it is proven by the
// parent links). Segments that fork from a delivered block other than the last are dropped.
// True when something was applied.
bool apply_kept_segments(Voter& voter) {
  DeliveryState& d = voter.delivery;
  bool applied = false;
  for (;;) {
    std::vector<size_t> path;  // indexes into sync_kept
    Hash32 cur = d.delivered_hash;
    while (path.size() < d.sync_kept.size()) {
      size_t found = d.sync_kept.size();
      for (size_t i = 0; i < d.sync_kept.size(); ++i) {
        if (d.sync_kept[i].reply.blocks.front().parent != cur) continue;
        if (std::find(path.begin(), path.end(), i) != path.end()) continue;
        if (found == d.sync_kept.size() || d.sync_kept[i].reply.certificate) found = i;
      }
      if (found == d.sync_kept.size()) break;
      path.push_back(found);
      cur = d.sync_kept[found].hashes.back();
    }
    size_t through = 0;  // the path up to its last proven segment
    for (size_t k = path.size(); k-- > 0 && through == 0;)
      if (d.sync_kept[path[k]].reply.certificate) through = k + 1;
    if (through == 0) break;
    for (size_t k = 0; k < through; ++k) {
      const KeptSyncReply& seg = d.sync_kept[path[k]];
      for (size_t i = 0; i < seg.reply.blocks.size(); ++i) {
        const bool last = i + 1 == seg.reply.blocks.size();
        apply_one(voter, seg.reply.blocks[i], seg.hashes[i], nullptr, last ? seg.reply.certificate : std::nullopt);
      }
    }
    applied = true;
    std::vector<size_t> done(path.begin(), path.begin() + static_cast<ptrdiff_t>(through));
    std::sort(done.rbegin(), done.rend());
    for (size_t i : done) {
      d.sync_kept_bytes -= d.sync_kept[i].bytes;
      d.sync_kept.erase(d.sync_kept.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  std::erase_if(d.sync_kept, [&](const KeptSyncReply& k) {
    const Hash32& parent = k.reply.blocks.front().parent;
    const bool stale = d.delivered_hashes.contains(k.hashes.front()) ||
                       (parent != d.delivered_hash && d.delivered_hashes.contains(parent));
    if (stale) d.sync_kept_bytes -= k.bytes;
    return stale;
  });
  return applied;
}

}  // namespace

void handle_sync_reply(Voter& voter, SyncReplyEvent reply) {
  DeliveryState& d = voter.delivery;
  if (reply.blocks.empty()) return;
  std::vector<Hash32> hashes;
  hashes.reserve(reply.blocks.size());
  for (size_t i = 0; i < reply.blocks.size(); ++i) {
    if (i > 0 && reply.blocks[i].parent != hashes.back()) return;
    hashes.push_back(block_hash(reply.blocks[i]));
  }
  if (d.delivered_hashes.contains(hashes.front())) return;
  // A run kept already from the same block stays, unless this reply proves what it did not.
  auto same = std::find_if(d.sync_kept.begin(), d.sync_kept.end(),
                           [&](const KeptSyncReply& k) { return k.hashes.front() == hashes.front(); });
  if (same != d.sync_kept.end() && (same->reply.certificate || !reply.certificate)) return;
  // Kept only while there is room, so the room is checked before the proof.
  size_t bytes = 0;
  for (const Block& b : reply.blocks) {
    bytes += kKeptBlockOverhead;
    for (const Bytes& tx : b.txs) bytes += tx.size() + kKeptTxOverhead;
  }
  // The first reply that follows the delivered block always finds room: the ones ahead wait for it.
  const Hash32& parent = reply.blocks.front().parent;
  const bool first_follower =
      parent == d.delivered_hash && std::none_of(d.sync_kept.begin(), d.sync_kept.end(), [&](const KeptSyncReply& k) {
        return k.reply.blocks.front().parent == parent;
      });
  const size_t freed = same == d.sync_kept.end() ? 0 : same->bytes;
  if (!first_follower && same == d.sync_kept.end() &&
      (d.sync_kept.size() >= kSyncKeptReplies || bytes > kSyncKeptBytes - d.sync_kept_bytes))
    return;
  if (!first_follower && same != d.sync_kept.end() && bytes > kSyncKeptBytes + freed - d.sync_kept_bytes) return;
  // A certificate that does not prove the last block drops the reply; one without a certificate
  // (its first certified block did not fit a frame) waits for the reply that proves it.
  if (reply.certificate &&
      !certificate_proves(voter.engine.schedule, voter.engine.keys, *reply.certificate, hashes.back()))
    return;
  if (same != d.sync_kept.end()) {
    d.sync_kept_bytes -= freed;
    d.sync_kept.erase(same);
  }
  d.sync_kept_bytes += bytes;
  d.sync_kept.push_back(KeptSyncReply{std::move(reply), std::move(hashes), bytes});
  if (!apply_kept_segments(voter)) return;
  mark_durable(voter);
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
