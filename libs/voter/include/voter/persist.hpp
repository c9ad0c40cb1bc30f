#pragma once
// The voter's promise never to sign twice, across crashes and restarts: whatever an outbox holds
// that the voter must remember is on disk before any of its frames leaves.
//
// persist_and_send drains one outbox, in this order:
//   1. the voter's own messages and the votes and finals of every finalization's certificate are
//      appended to the state log (each message once: the log's digest set skips what it holds)
//      in one write followed by one forced flush;
//   2. the log is compacted at a finalized iteration f when f is at least 64 above the last
//      compaction or the log has grown past 4 MiB: only messages of iterations >= f are kept, in
//      a new file forced to disk and renamed over the log;
//   3. items are handled in outbox order: before an own message of an iteration above the
//      signed-through mark is queued, the mark is raised on disk; proposals are claimed in the
//      mempool and kept in block_store; every message goes to every peer as one shared frame;
//      finalizations are recorded for delivery.
// The mark of step 3 is raised once per outbox, to its highest own iteration, and written while
// step 1 writes the log (each is a file forced to disk, so the two waits overlap instead of adding
// up); both are on disk before the first frame leaves. A crash between them leaves a mark above
// the log or a log above the mark: the first only keeps the voter from signing in an iteration it
// never sent anything for, and the second is raised again from the log at start.
// With a syncer (log_syncer.hpp) the call writes the records and leaves the flush, the mark and the
// sending to the syncer's thread, in the same order; its finalizations wait in
// unsynced_finalizations until release_synced_finalizations finds their records on disk.
// Every failure ends the process through voter_fatal. Main thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "agreement/engine.hpp"
#include "voter/delivery_state.hpp"
#include "voter/log_syncer.hpp"
#include "voter/mempool.hpp"
#include "voter/sender_list.hpp"
#include "voter/state_files.hpp"

namespace pb {

// A finalized iteration at least this far above the last compaction triggers one.
inline constexpr uint64_t kCompactionDistance = 64;
// A log larger than this is compacted at the next finalization.
inline constexpr uint64_t kCompactionSize = 4'194'304;

// Moments inside persist_and_send at which a test may stop the process, to check that a voter
// restarted from what is on disk never signs a conflicting message.
enum class PersistPoint {
  enter,             // the call has begun, nothing is written yet
  after_log_write,   // the records are written, not yet forced to disk
  after_log_sync,    // the records are forced to disk
  after_mark_write,  // the mark file was replaced for an own message, before its frame is queued
  before_send,       // a message's frame is about to be queued
};

// A finalization handed to the syncer with the outbox of the given number.
struct UnsyncedFinalization {
  uint64_t outbox = 0;
  Hash32 hash{};
  uint64_t iteration = 0;
};

// What the voter has signed, durably.
struct SignedState {
  uint16_t own_id = 0;
  StateLog log;
  uint64_t signed_through = 0;                 // as last written to the mark file; only grows
  std::string mark_path;                       // the state path
  std::function<void(PersistPoint)> on_point;  // empty in a running voter
  // Declared after the log, which it uses, so that it ends first.
  std::unique_ptr<LogSyncer> syncer;
  // Finalizations handed to the syncer, oldest first.
  std::deque<UnsyncedFinalization> unsynced_finalizations;
};

// Drains the outbox as described above; the outbox is empty afterwards. The engine, when given,
// is where the hash of a new own proposal is looked up instead of hashing its block again.
void persist_and_send(SignedState& state, const SenderList& senders, Outbox& outbox, DeliveryState& delivery,
                      Mempool& mempool, const Engine* engine = nullptr);

// Takes the finalizations whose outboxes the syncer has sent (their certificates on disk) for
// delivery, oldest first, so that finalized_hash names the newest of them; one of an iteration
// below a finalization already pending does not replace it.
void release_synced_finalizations(SignedState& state, DeliveryState& delivery);

// Rewrites the log with only the messages of iterations >= f (read back from disk, torn tail cut),
// reopens it and resets its digest set, size and last compaction. Errors end the process:
// "compacting {path}: {error}", "opening {path}: {error}", "reading {path}: {error}" and those of
// read_state_log.
void compact_state_log(StateLog& log, uint64_t f);

}  // namespace pb
