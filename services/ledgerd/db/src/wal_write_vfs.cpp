#include "ledgerd/db/wal_write_vfs.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/result.hpp"
#include "platform/console.hpp"

// A commit appends each changed page to the write-ahead log as a 24-byte frame header and the page,
// each its own write: a block of a thousand transfers changes some 700 pages, and its commit spent
// about 10 ms in 1,400 system calls where one write of the same bytes takes half a millisecond.
// This layer gathers those writes while the connection holds the log's write lock and writes them
// once the commit's last frame is in. Other connections find new frames only through the shared
// index's header, which the writer publishes afterwards in two copies with a memory barrier of its
// database file (xShmBarrier) between them; should any frame still wait there, it is written at
// that barrier, before the second copy, so no reader can accept the header and miss a frame.

namespace pb::db {
namespace {

constexpr int kWriteLockSlot = 0;  // the write lock's place among the shared-memory locks
constexpr size_t kSystemWriteLimit = 124u << 10;
constexpr size_t kFrameHeaderSize = 24;

struct ShimFile;

// What the open files of one database share.
struct Database {
  const std::string* path = nullptr;        // its key in databases()
  int open_files = 0;                       // under databases_mutex
  std::atomic<bool> write_locked{false};    // a connection holds the log's write lock
  std::atomic<ShimFile*> pending{nullptr};  // the holder's log file, while frames wait in it
};

std::mutex databases_mutex;
std::map<std::string, Database>& databases() {
  static auto* map = new std::map<std::string, Database>;  // lives as long as the process
  return *map;
}

// The frames waiting for the log file.
struct WalBuffer {
  std::unique_ptr<char[]> bytes;  // kWalWriteBuffer, allocated on the first gathered write
  size_t length = 0;
  sqlite3_int64 start = 0;         // the file offset of bytes[0]
  bool commit_frame_next = false;  // the last write was the header of a commit's last frame
};

// The object SQLite allocates for each open file: ours first, the system's own right after it.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  Database* database;  // null for files that belong to no database (temporary files)
  WalBuffer* wal;      // null unless the file is a write-ahead log
  bool holds_write_lock;
};

sqlite3_vfs* system_vfs = nullptr;

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
const sqlite3_io_methods* real(ShimFile* f) { return f->real->pMethods; }

int flush(ShimFile* f) {
  WalBuffer* w = f->wal;
  if (!w || w->length == 0) return SQLITE_OK;
  const size_t length = w->length;
  w->length = 0;
  if (f->database) f->database->pending.store(nullptr, std::memory_order_relaxed);
  // The system layer writes less than 128 KiB per call (it masks larger lengths), so the buffer
  // goes out in pieces just under that.
  for (size_t done = 0; done < length;) {
    const size_t n = std::min(length - done, kSystemWriteLimit);
    const int rc = real(f)->xWrite(f->real, w->bytes.get() + done, static_cast<int>(n),
                                   w->start + static_cast<sqlite3_int64>(done));
    if (rc != SQLITE_OK) return rc;
    done += n;
  }
  return SQLITE_OK;
}

// Where SQLite takes no error: the frames must reach the file before the commit is published (or
// the lock let go), so a failure ends the process before that happens.
void flush_pending_or_die(Database* db, std::string_view when) {
  ShimFile* w = db->pending.load(std::memory_order_relaxed);
  if (!w) return;
  if (const int rc = flush(w); rc != SQLITE_OK)
    voter_fatal(fmt::format("writing the write-ahead log {}: {}", when, sqlite3_errstr(rc)));
}

int x_close(sqlite3_file* file) {
  ShimFile* f = shim(file);
  int rc = flush(f);
  const int closed = real(f)->xClose(f->real);
  if (rc == SQLITE_OK) rc = closed;
  delete f->wal;
  f->wal = nullptr;
  if (f->database) {
    std::lock_guard lock(databases_mutex);
    if (--f->database->open_files == 0) databases().erase(databases().find(*f->database->path));
  }
  return rc;
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  ShimFile* f = shim(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->xRead(f->real, out, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  ShimFile* f = shim(file);
  WalBuffer* w = f->wal;
  // Only the holder of the write lock gathers; a log without shared memory (an exclusive
  // connection) never takes that lock here and writes straight through.
  const bool gather = w && f->database && f->database->write_locked.load(std::memory_order_relaxed) && amount >= 0 &&
                      static_cast<size_t>(amount) <= kWalWriteBuffer;
  if (!gather) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return real(f)->xWrite(f->real, data, amount, offset);
  }
  const size_t n = static_cast<size_t>(amount);
  if (w->length > 0 &&
      (offset != w->start + static_cast<sqlite3_int64>(w->length) || w->length + n > kWalWriteBuffer)) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (!w->bytes) w->bytes = std::make_unique_for_overwrite<char[]>(kWalWriteBuffer);
  if (w->length == 0) {
    w->start = offset;
    f->database->pending.store(f, std::memory_order_relaxed);
  }
  std::memcpy(w->bytes.get() + w->length, data, n);
  w->length += n;
  // A frame's header is written on its own, its page after it; bytes 4 to 7 of the header hold the
  // database's size for the frame that commits, zero for the others. Once that frame's page is in,
  // the commit's frames go to the file, where a failure still fails the commit, and before the
  // shared header is published: a reader that meets the header half written takes the write lock
  // to look again, and a long write there would hold the writer's next transaction back.
  if (n == kFrameHeaderSize) {
    const auto* h = static_cast<const unsigned char*>(data);
    w->commit_frame_next = (h[4] | h[5] | h[6] | h[7]) != 0;
  } else if (w->commit_frame_next) {
    w->commit_frame_next = false;
    return flush(f);
  }
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  ShimFile* f = shim(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  ShimFile* f = shim(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  ShimFile* f = shim(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) { return real(shim(file))->xLock(shim(file)->real, level); }
int x_unlock(sqlite3_file* file, int level) { return real(shim(file))->xUnlock(shim(file)->real, level); }
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return real(shim(file))->xCheckReservedLock(shim(file)->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  ShimFile* f = shim(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) { return real(shim(file))->xSectorSize(shim(file)->real); }
int x_device_characteristics(sqlite3_file* file) { return real(shim(file))->xDeviceCharacteristics(shim(file)->real); }

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  ShimFile* f = shim(file);
  if (real(f)->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return real(f)->xShmMap(f->real, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  ShimFile* f = shim(file);
  if (real(f)->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  const bool write_slot = offset <= kWriteLockSlot && kWriteLockSlot < offset + n;
  if (write_slot && (flags & SQLITE_SHM_UNLOCK) && f->holds_write_lock && f->database) {
    flush_pending_or_die(f->database, "as its write lock is let go");
    f->database->write_locked.store(false, std::memory_order_relaxed);
    f->holds_write_lock = false;
  }
  const int rc = real(f)->xShmLock(f->real, offset, n, flags);
  if (rc == SQLITE_OK && write_slot && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE) && f->database) {
    f->holds_write_lock = true;
    f->database->write_locked.store(true, std::memory_order_relaxed);
  }
  return rc;
}

void x_shm_barrier(sqlite3_file* file) {
  ShimFile* f = shim(file);
  if (f->holds_write_lock && f->database) flush_pending_or_die(f->database, "before a commit is published");
  if (real(f)->iVersion >= 2) real(f)->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  ShimFile* f = shim(file);
  if (real(f)->iVersion < 2) return SQLITE_OK;
  return real(f)->xShmUnmap(f->real, delete_flag);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  ShimFile* f = shim(file);
  *out = nullptr;
  if (real(f)->iVersion < 3) return SQLITE_OK;
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->xFetch(f->real, offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  ShimFile* f = shim(file);
  if (real(f)->iVersion < 3) return SQLITE_OK;
  return real(f)->xUnfetch(f->real, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  ShimFile* f = shim(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->database = nullptr;
  f->wal = nullptr;
  f->holds_write_lock = false;
  const int rc = system_vfs->xOpen(system_vfs, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || !f->real->pMethods) {
    // SQLite closes nothing after a failed open; a file the system left open is closed here.
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  }
  if (name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL))) {
    const char* db_name = (flags & SQLITE_OPEN_WAL) ? sqlite3_filename_database(name) : name;
    std::lock_guard lock(databases_mutex);
    auto [entry, added] = databases().try_emplace(db_name);
    if (added) entry->second.path = &entry->first;
    f->database = &entry->second;
    ++f->database->open_files;
  }
  if (flags & SQLITE_OPEN_WAL) f->wal = new WalBuffer;
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return system_vfs->xDelete(system_vfs, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return system_vfs->xAccess(system_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return system_vfs->xFullPathname(system_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return system_vfs->xDlOpen(system_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { system_vfs->xDlError(system_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return system_vfs->xDlSym(system_vfs, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { system_vfs->xDlClose(system_vfs, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return system_vfs->xRandomness(system_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int microseconds) { return system_vfs->xSleep(system_vfs, microseconds); }
int x_current_time(sqlite3_vfs*, double* out) { return system_vfs->xCurrentTime(system_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return system_vfs->xGetLastError(system_vfs, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return system_vfs->xCurrentTimeInt64(system_vfs, out); }

}  // namespace

const char* wal_write_vfs() {
  static const char* name = [] {
    system_vfs = sqlite3_vfs_find(nullptr);
    PB_CHECK(system_vfs && system_vfs->iVersion >= 2, "the system's SQLite file layer is missing");
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + system_vfs->szOsFile;
    vfs.mxPathname = system_vfs->mxPathname;
    vfs.zName = "pb-wal-gather";
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_get_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_int64;
    PB_CHECK(sqlite3_vfs_register(&vfs, 0) == SQLITE_OK, "registering the write-ahead log's file layer");
    return vfs.zName;
  }();
  return name;
}

}  // namespace pb::db
