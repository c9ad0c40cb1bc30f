/*
 * Moves WAL pages into the database file from a background thread, with the writer helping only
 * when the log grows too large. A commit on the writer enters on_commit, which records the log's
 * size and may raise requested_; run sleeps until that flag or stopping_ is set, then makes one
 * pass on its own connection. mutex_ guards the flags and counters and is never held during a
 * checkpoint or a report.
 */
#include "ledgerd/db/checkpointer.hpp"

#include <fmt/format.h>

#include <utility>

namespace pb::db {

namespace {

// SQLite's default automatic checkpoint threshold, given back to the writer when the checkpointer
// goes away.
constexpr int kAutomaticCheckpointPages = 1'000;

}  // namespace

Result<std::unique_ptr<Checkpointer>> Checkpointer::start(const std::string& path, Connection& writer,
                                                          CheckpointLimits limits, ErrorReport report) {
  PB_CHECK(limits.wake_pages > 0 && limits.writer_pages >= limits.wake_pages, "checkpoint limits in order");
  Connection own = PB_TRY_CTX(Connection::open(path, OpenMode::ReadWrite), "opening the checkpointer's connection");
  PB_TRY_VOID_CTX(writer.execute_batch(fmt::format("PRAGMA journal_size_limit={}", limits.journal_size_limit)),
                  "limiting the WAL's size");
  // Held by pointer because the hook and the thread both keep this address, which must not change
  // when the result is moved to the caller.
  std::unique_ptr<Checkpointer> c(new Checkpointer(std::move(own), writer.handle(), limits, std::move(report)));
  // Replaces SQLite's automatic checkpoint, which is itself a commit hook.
  sqlite3_wal_hook(writer.handle(), &Checkpointer::on_commit, c.get());
  return c;
}

Checkpointer::Checkpointer(Connection own, sqlite3* writer, CheckpointLimits limits, ErrorReport report)
    : own_(std::move(own)), writer_(writer), limits_(limits), report_(std::move(report)) {
  thread_ = std::thread([this] { run(); });
}

Checkpointer::~Checkpointer() {
  // Replaces the hook first, so no later commit can call on_commit with a destroyed object.
  sqlite3_wal_autocheckpoint(writer_, kAutomaticCheckpointPages);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

CheckpointStats Checkpointer::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

// On the writer's thread, after each commit, with the WAL's size in pages.
int Checkpointer::on_commit(void* self_ptr, sqlite3* db, const char* name, int pages) {
  auto* self = static_cast<Checkpointer*>(self_ptr);
  bool wake = false;
  {
    std::lock_guard lock(self->mutex_);
    self->stats_.last_wal_pages = pages;
    // One wake per pending request: at the default limits a commit leaving 16,384 pages sets the
    // flag, and one leaving 20,000 before the thread picks it up notifies nobody.
    if (pages >= self->limits_.wake_pages && !self->requested_) {
      self->requested_ = true;
      wake = true;
    }
  }
  if (wake) self->wake_.notify_one();
  if (pages >= self->limits_.writer_pages) {
    const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
      self->note_failure(rc, db, "the writer's checkpoint");
    } else {
      std::lock_guard lock(self->mutex_);
      ++self->stats_.writer_passes;
    }
  }
  // The commit has already happened; an error returned here would make its statement report
  // failure.
  return SQLITE_OK;
}

void Checkpointer::note_failure(int rc, sqlite3* db, const char* who) {
  if (!report_) return;
  const char* msg = (sqlite3_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  report_(Error(msg).context(who));
}

void Checkpointer::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) return;
      // Cleared before the pass, so a commit during it can request another.
      requested_ = false;
    }
    int log_frames = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(own_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
      note_failure(rc, own_.handle(), "the WAL checkpoint");
      continue;
    }
    std::lock_guard lock(mutex_);
    ++stats_.passes;
    // SQLite reports -1 when it has no count, which the cast would turn into a huge number.
    if (copied > 0) stats_.frames_copied += static_cast<uint64_t>(copied);
  }
}

}  // namespace pb::db
