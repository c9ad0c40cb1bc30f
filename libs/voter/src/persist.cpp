#include "voter/persist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/hash.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "voter/log_syncer.hpp"

namespace pb {
namespace {

bool is_own(uint16_t own_id, const Message& m) { return message_signer(m) == own_id; }

// The message frame, encoded straight behind its type byte.
Frame message_frame(const Message& m) {
  auto bytes = std::make_shared<Bytes>();
  bytes->reserve(1 + encoded_message_size(m));
  bytes->push_back(static_cast<uint8_t>(FrameType::Message));
  encode_message_to(m, *bytes);
  return bytes;
}

void hook(const SignedState& state, PersistPoint point) {
  if (state.on_point) state.on_point(point);
}

// Appends [length u32 be][encoding] to out.
void append_record(Bytes& out, const Message& m) {
  size_t at = out.size();
  out.resize(at + 4);
  encode_message_to(m, out);
  auto len = be32_bytes(static_cast<uint32_t>(out.size() - at - 4));
  std::copy(len.begin(), len.end(), out.begin() + static_cast<ptrdiff_t>(at));
}

// The log writes of one outbox: every entry not held yet, once, in entry order.
class LogBatch {
 public:
  explicit LogBatch(const DigestSet& logged) : logged_(logged) {}

  void add_encoded(ByteView encoding) {
    Hash32 d = blake3(encoding);
    if (logged_.contains(d) || !taken_.insert(d).second) return;
    auto len = be32_bytes(static_cast<uint32_t>(encoding.size()));
    buffer_.insert(buffer_.end(), len.begin(), len.end());
    buffer_.insert(buffer_.end(), encoding.begin(), encoding.end());
    digests_.push_back(d);
  }
  void add(const Message& m) { add_encoded(encode_message(m)); }

  const Bytes& buffer() const { return buffer_; }
  const std::vector<Hash32>& digests() const { return digests_; }

 private:
  const DigestSet& logged_;
  DigestSet taken_;
  std::vector<Hash32> digests_;
  Bytes buffer_;
};

// frames[i] is the frame of outbox[i] when that is a message; an own message is logged from its
// frame's body, so it is encoded once.
void collect_log_entries(LogBatch& batch, const SignedState& state, const Outbox& outbox,
                         const std::vector<Frame>& frames) {
  for (size_t i = 0; i < outbox.size(); ++i) {
    const auto* m = std::get_if<Message>(&outbox[i]);
    if (m && is_own(state.own_id, *m)) batch.add_encoded(ByteView(*frames[i]).subspan(1));
  }
  for (const auto& item : outbox) {
    if (const auto* f = std::get_if<Finalized>(&item))
      for (const auto& m : certificate_messages(f->certificate, f->hash)) batch.add(m);
  }
}

// Writes the batch at the end of the log, forced to disk here unless a syncer does it behind.
void append_to_log(SignedState& state, const LogBatch& batch, bool force) {
  if (batch.buffer().empty()) return;
  StateLog& log = state.log;
  auto written = log.file.write_all(batch.buffer());
  if (!written) voter_fatal(fmt::format("writing {}: {}", log.path, written.error().text()));
  hook(state, PersistPoint::after_log_write);
  if (force) {
    auto synced = log.file.sync();
    if (!synced) voter_fatal(fmt::format("writing {}: {}", log.path, synced.error().text()));
    hook(state, PersistPoint::after_log_sync);
  }
  for (const auto& d : batch.digests()) log.logged.insert(d);
  log.size += batch.buffer().size();
}

// The hash of a proposal the engine holds (its own new one), found by comparison instead of by
// hashing the block again.
std::optional<Hash32> engine_block_hash(const Engine* engine, const Proposal& p) {
  if (engine == nullptr) return std::nullopt;
  auto hashes = engine->proposal_hashes.find(p.block.iteration);
  if (hashes == engine->proposal_hashes.end()) return std::nullopt;
  for (const Hash32& h : hashes->second) {
    auto it = engine->proposals.find(h);
    if (it != engine->proposals.end() && it->second.signature == p.signature && it->second == p) return h;
  }
  return std::nullopt;
}

bool compaction_due(const StateLog& log, uint64_t f, uint64_t size) {
  return (f >= log.last_compaction && f - log.last_compaction >= kCompactionDistance) || size > kCompactionSize;
}

bool compaction_due(const StateLog& log, uint64_t f) { return compaction_due(log, f, log.size); }

// Whether a finalization of the outbox will compact the log once the batch is appended.
bool compacts(const StateLog& log, const Outbox& outbox, uint64_t batch_size) {
  return std::any_of(outbox.begin(), outbox.end(), [&](const EngineOutput& item) {
    const auto* f = std::get_if<Finalized>(&item);
    return f && compaction_due(log, f->certificate.iteration, log.size + batch_size);
  });
}

}  // namespace

void compact_state_log(StateLog& log, uint64_t f) {
  std::vector<Message> kept = read_state_log(log.path);
  std::erase_if(kept, [f](const Message& m) { return message_iteration(m) < f; });
  Bytes bytes;
  for (const auto& m : kept) append_record(bytes, m);
  // The new file replaces the log only when whole and on disk; a crash before leaves the old log.
  auto replaced = write_file_atomically(log.path, bytes);
  if (!replaced) voter_fatal(fmt::format("compacting {}: {}", log.path, replaced.error().text()));
  auto file = open_for_append(log.path);
  if (!file) voter_fatal(fmt::format("opening {}: {}", log.path, file.error().text()));
  auto size = file->size();
  if (!size) voter_fatal(fmt::format("reading {}: {}", log.path, size.error().text()));
  log.file = std::move(*file);
  log.size = *size;
  log.logged = message_hash_set(kept);
  log.last_compaction = f;
}

void release_synced_finalizations(SignedState& state, DeliveryState& delivery) {
  if (!state.syncer || state.unsynced_finalizations.empty()) return;
  const uint64_t sent = state.syncer->sent();
  while (!state.unsynced_finalizations.empty() && state.unsynced_finalizations.front().outbox <= sent) {
    const UnsyncedFinalization f = state.unsynced_finalizations.front();
    state.unsynced_finalizations.pop_front();
    // A newer finalization taken meanwhile (from a sync reply) stays the one delivery walks from:
    // this one is its ancestor or was overtaken.
    if (delivery.finalized_pending) {
      auto newer = delivery.certificates.find(delivery.finalized_hash);
      if (newer != delivery.certificates.end() && newer->second.iteration > f.iteration) continue;
    }
    delivery.finalized_pending = true;
    delivery.finalized_hash = f.hash;
  }
}

void persist_and_send(SignedState& state, const SenderList& senders, Outbox& outbox, DeliveryState& delivery,
                      Mempool& mempool, const Engine* engine) {
  hook(state, PersistPoint::enter);
  std::vector<Frame> frames(outbox.size());
  uint64_t raise_to = state.signed_through;
  for (size_t i = 0; i < outbox.size(); ++i)
    if (const auto* m = std::get_if<Message>(&outbox[i])) {
      frames[i] = message_frame(*m);
      if (is_own(state.own_id, *m)) raise_to = std::max(raise_to, message_iteration(*m));
    }
  LogBatch batch(state.log.logged);
  collect_log_entries(batch, state, outbox, frames);

  // Behind: the syncer forces the log, writes the mark and sends. A compaction reads the log back
  // and replaces its file, so it waits for everything handed over and runs in line. Tests that stop
  // the process at a persist point run in line too.
  const bool behind = state.syncer && !state.on_point && !compacts(state.log, outbox, batch.buffer().size());
  if (behind) {
    append_to_log(state, batch, false);
  } else {
    if (state.syncer) {
      state.syncer->drain();
      release_synced_finalizations(state, delivery);
    }
    // Joined before anything below runs, also when a test's hook throws out of the log write.
    std::jthread mark;
    if (raise_to > state.signed_through) mark = write_number_beside(state.mark_path, raise_to);
    append_to_log(state, batch, true);
  }

  for (const auto& item : outbox) {
    if (const auto* f = std::get_if<Finalized>(&item); f && compaction_due(state.log, f->certificate.iteration))
      compact_state_log(state.log, f->certificate.iteration);
  }

  const uint64_t mark = raise_to > state.signed_through ? raise_to : 0;
  std::vector<Frame> to_send;
  std::vector<std::pair<Hash32, uint64_t>> finalized;
  for (size_t i = 0; i < outbox.size(); ++i) {
    auto& item = outbox[i];
    if (auto* m = std::get_if<Message>(&item)) {
      if (is_own(state.own_id, *m) && message_iteration(*m) > state.signed_through) {
        state.signed_through = raise_to;  // on disk before the frame leaves
        hook(state, PersistPoint::after_mark_write);
      }
      // A proposal at or below the newest delivered block's iteration is delivered already or can
      // never be (a re-sent certificate): it neither claims nor is stored.
      if (auto* p = std::get_if<Proposal>(m); p && p->block.iteration > mempool.delivered_floor()) {
        // A re-sent proposal is stored already, with its digests; a new own one has its hash in
        // the engine. A proposal the voter sends claims its transactions even when the block store
        // has no room for it: it is its own or one the engine holds, both bounded.
        Hash32 h;
        if (const auto* stored = delivery.block_store.find_pending_equal(*p, h)) {
          note_in_flight(mempool, p->block.iteration, stored->tx_ids);
        } else {
          std::vector<Hash32> ids = tx_ids(p->block.txs);
          const auto known = engine_block_hash(engine, *p);
          h = known ? *known : block_hash(p->block);
          note_in_flight(mempool, p->block.iteration, ids);
          store_proposal(delivery, h, std::move(*p), std::move(ids));
        }
      }
      if (behind) {
        to_send.push_back(std::move(frames[i]));
      } else {
        hook(state, PersistPoint::before_send);
        senders.send_all(frames[i]);
      }
    } else if (auto* f = std::get_if<Finalized>(&item)) {
      if (behind) {
        finalized.emplace_back(f->hash, f->certificate.iteration);
      } else {
        delivery.finalized_pending = true;
        delivery.finalized_hash = f->hash;
      }
      record_certificate(delivery, f->hash, std::move(f->certificate));
    }
  }
  outbox.clear();
  if (!behind) return;
  if (batch.buffer().empty() && mark == 0 && to_send.empty() && finalized.empty()) return;
  const uint64_t number = state.syncer->hand_over(!batch.buffer().empty(), mark, std::move(to_send), senders);
  for (const auto& [hash, iteration] : finalized) state.unsynced_finalizations.push_back({number, hash, iteration});
}

}  // namespace pb
