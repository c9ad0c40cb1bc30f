#pragma once
// The delivered mark written behind the run loop. Each write of the mark is two forced disk writes
// (the new file and the rename), which under a ledger's own writes take tens of milliseconds; a
// run loop that waited for them held up the agreement by as much per block. The writer thread
// writes the newest mark posted, so marks posted while a write is under way cost one write between
// them.
//
// Only for a host that stores every block it applied (EngineHost::stores_delivered_blocks): the
// file may then lag what the run loop counts as marked, since a start delivers the blocks the host
// stored above a lagging mark from the host's own store. A mark never names a block before the host
// holds it durably, so a crash never leaves the file ahead of the host.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/bytes.hpp"

namespace pb {

class MarkWriter {
 public:
  explicit MarkWriter(std::string path);
  // Writes the last mark posted, if it is not on disk yet, before the thread ends.
  ~MarkWriter();
  MarkWriter(const MarkWriter&) = delete;
  MarkWriter& operator=(const MarkWriter&) = delete;

  // Never waits for the disk. A write that fails ends the process, as one on the run loop does.
  void post(uint64_t height, const Hash32& hash);
  // Waits until every mark posted so far is on disk (for tests and orderly stops).
  void flush();

 private:
  void run();

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::optional<std::pair<uint64_t, Hash32>> pending_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pb
