#include "voter/run_loop.hpp"

#include <algorithm>

#include "common/hash.hpp"
#include "platform/console.hpp"
#include "voter/delivery.hpp"
#include "voter/startup.hpp"

namespace pb {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

void set_clocks(Voter& voter) {
  voter.engine.wall_ms = voter.clock->wall_ms();
  voter.engine.now_ms = voter.clock->now_ms();
}

// Runs a step after something new and re-arms the timer when the iteration moved.
void step_and_rearm(Voter& voter, Outbox& outbox) {
  Engine& e = voter.engine;
  const uint64_t before = e.iteration;
  engine_step(e, outbox);
  if (e.iteration != before) e.deadline_ms = e.now_ms + e.schedule.timeout_ms;
}

enum class Screen { drop, engine_only, pass };

// The checks a received proposal new to the voter must pass before it may claim transactions or
// be stored: its time, then what the engine's intake would refuse (below the floor, outside the
// schedule, iteration 0, not the leader's, a bad signature), then the host's check of its
// transactions. A proposal outside a bounded schedule, or beyond the engine's horizon, is neither
// stored nor checked by the host, but still goes to the engine, which notes that a sync is due or
// how far the committee got.
Screen screen_proposal(Voter& voter, const Proposal& p, const Hash32& hash) {
  const Block& b = p.block;
  if (b.time > saturating_add(voter.clock->wall_ms(), kMaxProposalAheadMs)) return Screen::drop;
  const Engine& e = voter.engine;
  if (b.iteration < e.floor) return Screen::drop;
  if (!schedule_covers(e.schedule, b.iteration) || b.iteration > engine_horizon(e)) return Screen::engine_only;
  if (b.iteration == 0 || b.proposer != leader_of(e.schedule, b.iteration)) return Screen::drop;
  const Hash32 digest = message_digest(e.schedule.chain_id, DigestKind::Proposal, b.iteration, hash);
  if (!verify_voter_signature(e.keys, b.proposer, digest, p.signature)) return Screen::drop;
  if (!voter.host.check_block_txs(b.txs)) return Screen::drop;
  return Screen::pass;
}

// The claims of proposals up to this iteration count. An honest leader proposes for the iteration
// after the one it has just seen decided, so its proposal often reaches a voter a moment before
// the voter sees that decision itself; a voter that then leads the iteration after it must not
// propose the same transactions again. Further ahead no honest leader proposes, and a faulty one's
// claims would keep transactions out of the honest blocks in between: those count only once the
// voter gets there (see mempool_claim_through).
uint64_t claims_through(const Voter& voter) { return saturating_add(voter.engine.iteration, kClaimLookahead); }

// A stored proposal's transactions are carried already: they are not offered again until a block
// at or above its iteration is delivered, from the moment its iteration is within claims_through.
void claim_transactions(Voter& voter, const Proposal& p, const std::vector<Hash32>& tx_ids) {
  note_in_flight(voter.mempool, p.block.iteration, tx_ids);
  auto& proposable = voter.engine.proposable;
  if (p.block.iteration <= claims_through(voter) && !proposable.empty() && !tx_ids.empty()) {
    FlatDigestMap<bool> carried;
    for (const Hash32& id : tx_ids) carried.try_emplace(id);
    std::erase_if(proposable, [&](const SharedTx& tx) { return carried.contains(tx.id()); });
  }
  voter.mempool_dirty = true;
}

void handle_message(Voter& voter, MessageEvent event) {
  Engine& e = voter.engine;
  bool fresh;
  if (auto* p = std::get_if<Proposal>(&event.message)) {
    const Hash32& hash = event.digests.hash;
    bool store = false;
    if (!voter.delivery.block_store.contains(hash) && !e.proposals.contains(hash)) {
      Screen screen = screen_proposal(voter, *p, hash);
      if (screen == Screen::drop) return;
      store = screen == Screen::pass;
    }
    set_clocks(voter);
    fresh = engine_handle_proposal(e, *p, hash);
    // Stored after the engine took its copy, so the event's own is moved in, not copied.
    // Only a proposal the block store keeps claims transactions, so the claims are bounded with it.
    if (store && store_proposal(voter.delivery, hash, std::move(*p), std::move(event.digests.tx_ids))) {
      const StoredProposal* stored = voter.delivery.block_store.find(hash);
      claim_transactions(voter, stored->proposal, stored->tx_ids);
    }
  } else {
    set_clocks(voter);
    fresh = engine_handle(e, event.message);
  }
  Outbox outbox;
  if (fresh) step_and_rearm(voter, outbox);
  persist_and_send(voter, outbox);
}

// Answered from the block store with the reply frame it encoded once, to the same voter at most
// once per retry gap: the requester id in a request is not authenticated, so without the gate one
// connection could aim thousands of copies of a large block at any voter's queue.
void answer_block_request(Voter& voter, const BlockRequestEvent& request) {
  DeliveryState& d = voter.delivery;
  if (!d.block_store.contains(request.hash) || !voter.senders.has(request.voter)) return;
  if (!d.replies.allow(request.voter, request.hash, voter.clock->now_ms())) return;
  voter.senders.send_to(request.voter, d.block_store.reply_frame(request.hash));
}

void take_block_reply(Voter& voter, BlockReplyEvent reply) {
  DeliveryState& d = voter.delivery;
  if (!d.awaited_block || reply.digests.hash != *d.awaited_block) return;
  store_proposal(d, reply.digests.hash, std::move(reply.proposal), std::move(reply.digests.tx_ids), true);
  d.awaited_block.reset();
}

void answer_sync_request(Voter& voter, const SyncRequestEvent& request) {
  // Checked before the host reads anything: a requester whose replies are still queued waits.
  if (!voter.senders.has(request.voter) || voter.senders.queued_bytes(request.voter) >= kSyncAnswerQueuedBytes) return;
  std::vector<StoredBlock> blocks = voter.host.blocks_after(request.height, MAX_SYNC_BLOCKS, kSyncAnswerBytes);
  // The requester can prove only the last block's certificate, so the list ends at the first
  // certified block. A list that does not fit a frame loses blocks from its end until it does (its
  // certificate with its last block): the requester keeps such a run until the reply with the
  // certified block that proves it comes.
  auto certified =
      std::find_if(blocks.begin(), blocks.end(), [](const StoredBlock& b) { return b.certificate.has_value(); });
  if (certified != blocks.end()) blocks.erase(certified + 1, blocks.end());
  if (blocks.empty()) return;
  Frame reply = make_frame(FrameType::SyncReply, encode_sync_reply(blocks));
  while (reply->size() > MAX_FRAME_LEN && blocks.size() > 1) {
    blocks.pop_back();
    reply = make_frame(FrameType::SyncReply, encode_sync_reply(blocks));
  }
  if (reply->size() > MAX_FRAME_LEN) return;
  voter.senders.send_to(request.voter, reply);
}

}  // namespace

std::vector<SharedTx> fit_proposal(std::vector<SharedTx> selected) {
  size_t size = kProposalBaseSize;
  size_t n = 0;
  for (; n < selected.size(); ++n) {
    const size_t len = selected[n]->size();
    if (n == kMaxBlockTxs || 4 + len > kMaxProposalBytes - size) break;
    size += 4 + len;
  }
  selected.resize(n);
  return selected;
}

void handle_event(Voter& voter, InboundEvent event) {
  std::visit(
      [&](auto&& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, MessageEvent>) {
          handle_message(voter, std::move(ev));
        } else if constexpr (std::is_same_v<T, BlockRequestEvent>) {
          answer_block_request(voter, ev);
        } else if constexpr (std::is_same_v<T, BlockReplyEvent>) {
          take_block_reply(voter, std::move(ev));
        } else if constexpr (std::is_same_v<T, TransactionEvent>) {
          if (mempool_admit(voter.mempool, voter.host, std::move(ev.tx), voter.clock->wall_ms()))
            voter.mempool_dirty = true;
        } else if constexpr (std::is_same_v<T, SyncRequestEvent>) {
          answer_sync_request(voter, ev);
        } else if constexpr (std::is_same_v<T, SyncReplyEvent>) {
          handle_sync_reply(voter, std::move(ev));
        } else {
          handle_checkpoint(voter, ev);
        }
      },
      event);
}

void gather(Voter& voter) {
  Engine& e = voter.engine;
  // Proposals noted ahead start to claim once the voter has come within one iteration of theirs.
  if (mempool_claim_through(voter.mempool, claims_through(voter))) voter.mempool_dirty = true;
  if (!voter.mempool_dirty && !(e.proposable.empty() && !voter.mempool.empty())) return;
  if (voter.clock->now_ms() < voter.last_gather_ms + kGatherGapMs) return;
  e.proposable = fit_proposal(mempool_offer(voter.mempool, voter.host, voter.config.gather_ms, voter.clock->wall_ms()));
  voter.last_gather_ms = voter.clock->now_ms();
  voter.mempool_dirty = false;
}

void timer_step(Voter& voter) {
  Engine& e = voter.engine;
  set_clocks(voter);
  Outbox outbox;
  if (e.now_ms >= e.deadline_ms) {
    engine_timeout(e, outbox);
    engine_rebroadcast(e, outbox);
    e.deadline_ms = e.now_ms + e.schedule.timeout_ms;
    engine_step(e, outbox);
  } else if (voter.config.idle_ms != 0) {
    step_and_rearm(voter, outbox);
  }
  persist_and_send(voter, outbox);
}

void voter_pass(Voter& voter) {
  std::vector<InboundEvent> events;
  auto first = voter.tx_inbox.empty() && voter.receive_wait.count() > 0 ? voter.inbound.recv_for(voter.receive_wait)
                                                                        : voter.inbound.try_recv();
  if (!first && first.error() == RecvError::disconnected) voter_fatal("listener stopped");
  if (first) {
    events.push_back(std::move(*first));
    while (auto more = voter.inbound.try_recv()) events.push_back(std::move(*more));
    // Taken out of the channel: the readers may fill it again while this pass handles them.
    if (voter.inbound_bytes) {
      size_t taken = 0;
      for (const auto& ev : events) taken += inbound_event_bytes(ev);
      voter.inbound_bytes->release(taken);
    }
  }

  std::vector<InboundEvent> ordered;
  ordered.reserve(events.size());
  for (auto& ev : events) {
    if (auto* tx = std::get_if<TransactionEvent>(&ev)) {
      const size_t bytes = held_tx_bytes(tx->tx);
      if (voter.tx_inbox.size() < kTxInboxLimit && bytes <= kTxInboxBytes - voter.tx_inbox_bytes) {
        voter.tx_inbox.push_back(std::move(tx->tx));
        voter.tx_inbox_bytes += bytes;
      } else {
        tx->tx = SharedTx{};  // dropped now, not at the end of the pass
      }
    } else {
      ordered.push_back(std::move(ev));
    }
  }
  for (size_t i = 0; i < kTxPerPass && !voter.tx_inbox.empty(); ++i) {
    voter.tx_inbox_bytes -= held_tx_bytes(voter.tx_inbox.front());
    ordered.push_back(TransactionEvent{std::move(voter.tx_inbox.front())});
    voter.tx_inbox.pop_front();
  }

  for (auto& ev : ordered) handle_event(voter, std::move(ev));
  gather(voter);
  timer_step(voter);
  delivery_steps(voter);
}

[[noreturn]] void run_voter(const VoterConfig& config, EngineHost& host) {
  std::unique_ptr<Voter> voter = start_voter(config, host);
  for (;;) voter_pass(*voter);
}

}  // namespace pb
