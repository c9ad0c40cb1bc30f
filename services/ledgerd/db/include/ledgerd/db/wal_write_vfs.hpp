#pragma once
// The file layer under the ledger's connections: the system's own, except that the frames a writer
// appends to the write-ahead log go to the file in large writes instead of two small writes per
// page.

namespace pb::db {

// Registers the layer once and returns its name, for sqlite3_open_v2. While a connection holds the
// log's write lock, its contiguous log writes gather in a buffer of at most kWalWriteBuffer bytes
// (one per connection that writes, allocated on its first write). The buffer reaches the file
// before anything can read what it holds: before a read, sync, size or truncation of the log,
// before a write elsewhere in it, when it is full, before a commit is published to other
// connections and when the write lock is let go. A failure to write it where SQLite cannot be told
// (the commit's publication, the lock's release) ends the process; the commit was not published,
// and the next start recovers the log as it stands on disk.
const char* wal_write_vfs();

inline constexpr unsigned kWalWriteBuffer = 2u << 20;

}  // namespace pb::db
