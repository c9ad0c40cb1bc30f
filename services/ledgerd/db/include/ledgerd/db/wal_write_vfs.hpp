#pragma once
// The file layer under the ledger's connections: the system's own, except that the frames a writer
// appends to the write-ahead log go to the file in large writes instead of two small writes per
// page.

namespace pb::db {

// Registers the layer once and returns its name, for sqlite3_open_v2. While a connection holds the
// log's write lock, its contiguous log writes gather in a buffer of at most kWalWriteBuffer bytes
// (one per connection that writes, allocated on its first write). They reach the file once the
// commit's last frame is in, and before anything can read what they hold: before a read, sync,
// size or truncation of the log, before a write elsewhere in it, when the buffer is full, before a
// commit is published to other connections and when the write lock is let go. A failure to write
// them where SQLite cannot be told (the publication, the lock's release) ends the process; the
// commit was not published, and the next start recovers the log as it stands on disk.
const char* wal_write_vfs();

inline constexpr unsigned kWalWriteBuffer = 2u << 20;

}  // namespace pb::db
