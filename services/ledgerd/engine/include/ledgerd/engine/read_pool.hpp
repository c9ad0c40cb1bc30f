#pragma once
// A small pool of read-only connections to the ledger file, for the JSON-RPC threads. Each request
// borrows one connection for its own queries and gives it back; SQLite's WAL readers do not block
// one another, so requests never queue behind each other's reads, and never behind the voter's own
// admission connection, which the pool does not touch.
//
// Bounds: at most `size` connections, opened on first use, each with a page cache of
// kReadPoolCacheKiB (the file's pages are in the system's cache anyway); a borrower that finds every
// connection in use waits until one is given back. A borrower that fails while holding one (an
// exception unwinding through its lease, or mark_failed()) leaves the whole pool unusable, as a
// poisoned lock does: every later lease fails with the pool's message.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

inline constexpr size_t kReadPoolConnections = 8;
inline constexpr int kReadPoolCacheKiB = 16 * 1024;

class ReadPool {
 public:
  // `path` is the ledger file; nothing is opened until the first lease.
  ReadPool(std::string path, size_t size, std::string unavailable_message);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    db::Connection& conn() { return *conn_; }
    // The borrower is giving up with its work half done: the pool stays unusable.
    void mark_failed();

   private:
    friend class ReadPool;
    Lease(ReadPool& owner, std::unique_ptr<db::Connection> conn);
    ReadPool* owner_;
    std::unique_ptr<db::Connection> conn_;
    int exceptions_;
  };

  // Waits for a free connection (opening one while fewer than `size` exist). Fails with the pool's
  // message when it is poisoned, or with the opening error (the pool stays usable).
  Result<Lease> lease();

  bool failed() const;
  size_t size() const { return size_; }

 private:
  void give_back(std::unique_ptr<db::Connection> conn, bool failed);

  const std::string path_;
  const size_t size_;
  const std::string message_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<db::Connection>> idle_;
  size_t opened_ = 0;
  bool failed_ = false;
};

}  // namespace pb
