#pragma once
// The WAL checkpointer: copies committed pages from the write-ahead log into the database file on
// a thread and connection of its own, so that the writer's COMMIT pays only for its own frames and
// their sync, not for moving earlier blocks' pages.
//
// Started over a writer connection, it turns that connection's automatic checkpoint off and
// installs a commit hook (sqlite3_wal_hook) that wakes the checkpointer once the WAL holds
// `wake_pages` pages. The checkpointer runs PASSIVE checkpoints: it never waits for readers or the
// writer, and copies only what no reader still needs. Durability is SQLite's own: a commit is
// durable once its frames are synced to the WAL (synchronous=FULL on both connections), a page is
// copied into the database file only from committed frames, and the file is synced before the WAL
// is marked as copied; a process killed at any moment recovers from the WAL at the next open.
//
// Bound: when a commit leaves the WAL at `writer_pages` pages or more (readers holding old
// snapshots, or the checkpointer falling behind the disk), the writer itself runs a PASSIVE
// checkpoint inside its commit before returning, as SQLite's automatic checkpoint would, so the
// writer slows to the disk's pace instead of the log growing on. A reader that holds a snapshot
// still holds every frame after it; the WAL is restarted from its beginning by the first commit
// after all its frames are copied and no reader uses it, and its file is then cut back to
// `journal_size_limit` bytes.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb::db {

struct CheckpointLimits {
  // WAL pages after a commit that wake the checkpointer: 64 MiB of 4 KiB pages. Every block rewrites
  // pages all over the transaction-hash index; a pass every block or so (SQLite's own threshold of
  // 1,000 pages) copied such a page into the database file once per block, a pass every ten or so
  // blocks copies it once for all of them, which cuts what a ledger writes by about a quarter.
  int wake_pages = 16'384;
  // WAL pages after a commit at which the writer checkpoints itself: 256 MiB of 4 KiB pages.
  int writer_pages = 65'536;
  // The size the WAL file is cut back to when it restarts.
  int64_t journal_size_limit = int64_t{64} << 20;
};

struct CheckpointStats {
  uint64_t passes = 0;         // checkpoints the checkpointer ran
  uint64_t frames_copied = 0;  // WAL frames they found copied into the database file
  uint64_t writer_passes = 0;  // checkpoints the writer ran itself past writer_pages
  int last_wal_pages = 0;      // the WAL's size in pages after the last commit
};

class Checkpointer {
 public:
  // Receives a failed checkpoint's error (on the checkpointer's thread, or the writer's for its own
  // pass); SQLITE_BUSY (another checkpoint under way) is not an error. The next wake retries.
  using ErrorReport = std::function<void(const Error&)>;

  // Opens its own read-write connection on `path` (the writer's database file, in WAL mode) and
  // starts its thread; then hooks `writer`. The writer connection must stay open, on one thread at
  // a time, until the checkpointer is destroyed.
  static Result<std::unique_ptr<Checkpointer>> start(const std::string& path, Connection& writer,
                                                     CheckpointLimits limits, ErrorReport report);

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Gives the writer its automatic checkpoint back, then stops and joins the thread (a pass under
  // way finishes first). Call it on the writer's thread.
  ~Checkpointer();

  CheckpointStats stats() const;

 private:
  Checkpointer(Connection own, sqlite3* writer, CheckpointLimits limits, ErrorReport report);
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void run();
  void note_failure(int rc, sqlite3* db, const char* who);

  Connection own_;
  sqlite3* writer_;
  const CheckpointLimits limits_;
  const ErrorReport report_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  CheckpointStats stats_;
  std::thread thread_;
};

}  // namespace pb::db
