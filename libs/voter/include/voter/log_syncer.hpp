#pragma once
// The state log forced to disk behind the run loop. A ledger's voter shares its disk with the
// ledger's own block writes, under which one forced write of the log takes 5 to 25 ms; a run loop
// that waited for each (two or three an iteration, with the signed-through mark's beside them) was
// busy waiting for the disk for a third of its time, while the proposals, votes and finals of the
// next iteration queued behind it.
//
// With a syncer, persist_and_send writes the outbox's records to the log itself and hands the rest
// to this thread: it forces the log to disk, writes the raised signed-through mark beside it, and
// only then queues the outbox's frames, outbox after outbox in the order they were handed over. So
// nothing leaves the voter before it is on disk, as without one; the run loop meanwhile goes on
// with the next events. A finalization is taken for delivery only once its certificate's records
// are on disk (release_synced_finalizations), and a compaction first waits for every outbox handed
// over, then runs in line.
//
// Only for a host that stores every block it applied (EngineHost::stores_delivered_blocks); the
// stand-alone voter keeps the in-line flush.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "voter/frames.hpp"
#include "voter/sender_list.hpp"
#include "voter/state_files.hpp"

namespace pb {

// Outboxes handed over and not yet sent, and the bytes of their frames; past either, the run loop
// waits for the disk again (an outbox of any size goes when none waits).
inline constexpr size_t kUnsyncedOutboxes = 64;
inline constexpr size_t kUnsyncedFrameBytes = size_t{32} << 20;

class LogSyncer {
 public:
  // The log must outlive the syncer; its file is only replaced while nothing is handed over (see
  // drain).
  LogSyncer(const StateLog& log, std::string mark_path);
  // Forces and sends everything handed over before the thread ends.
  ~LogSyncer();
  LogSyncer(const LogSyncer&) = delete;
  LogSyncer& operator=(const LogSyncer&) = delete;

  // Hands over one outbox whose records were written to the log (sync: something was written):
  // the mark, when not 0, is written before its frames are offered to the queues of `senders` as
  // they stand now. Returns its number, counted from 1. Waits while kUnsyncedOutboxes or
  // kUnsyncedFrameBytes are waiting.
  uint64_t hand_over(bool sync, uint64_t mark, std::vector<Frame> frames, const SenderList& senders);
  // The number of the last outbox whose frames were queued, with everything before it.
  uint64_t sent() const;
  // Waits until every outbox handed over was sent.
  void drain();

 private:
  struct Outbox {
    uint64_t number;
    bool sync;
    uint64_t mark;
    std::vector<Frame> frames;
    std::vector<std::shared_ptr<FrameQueue>> queues;
  };
  void run();

  const StateLog& log_;
  const std::string mark_path_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Outbox> waiting_;
  size_t waiting_bytes_ = 0;
  uint64_t handed_ = 0;
  uint64_t sent_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pb
