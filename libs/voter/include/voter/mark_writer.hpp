#pragma once
// The delivered mark written behind the run loop. Each write of the mark is two forced disk writes
// (the new file and the rename), which under a ledger's own writes take tens of milliseconds; a
// run loop that waited for them held up the agreement by as much per block. The writer thread
// writes the newest mark posted, at most once per kMarkWriteGap: the forced writes of the mark then
// stop competing, block after block, with the voter's own forced writes for the disk.
//
// Only for a host that stores every block it applied (EngineHost::stores_delivered_blocks): the
// file may then lag what the run loop counts as marked, since a start delivers the blocks the host
// stored above a lagging mark from the host's own store. A mark never names a block before the host
// holds it durably, so a crash never leaves the file ahead of the host.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/bytes.hpp"

namespace pb {

// The least time between two writes of the mark; a start delivers at most this much of the host's
// stored blocks again.
inline constexpr std::chrono::milliseconds kMarkWriteGap{1000};

class MarkWriter {
 public:
  explicit MarkWriter(std::string path, std::chrono::milliseconds gap = kMarkWriteGap);
  // Writes the last mark posted, if it is not on disk yet, before the thread ends.
  ~MarkWriter();
  MarkWriter(const MarkWriter&) = delete;
  MarkWriter& operator=(const MarkWriter&) = delete;

  // Never waits for the disk. A write that fails ends the process, as one on the run loop does.
  void post(uint64_t height, const Hash32& hash);
  // Writes every mark posted so far at once, whatever the gap, and waits until it is on disk (for
  // tests and orderly stops).
  void flush();

 private:
  void run();

  const std::string path_;
  const std::chrono::milliseconds gap_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::optional<std::pair<uint64_t, Hash32>> pending_;
  bool writing_ = false;
  bool stopping_ = false;
  bool flushing_ = false;  // a flush waits: the gap does not hold the next write
  std::thread thread_;
};

}  // namespace pb
