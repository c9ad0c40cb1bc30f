#pragma once
// The ledger's thin layer over SQLite: connections, prepared statements bound by number, a small
// per-connection cache of prepared statements, transactions and savepoints.
//
// Every statement text is a fixed string in the code; values only ever travel as bound parameters
// (?1, ?2, ...). Errors carry SQLite's own message with the statement text as context:
// "SELECT balance,nonce FROM accounts WHERE public=?1: no such table: accounts".
//
// A Connection belongs to one thread at a time (the caller's lock serialises use); nothing here
// takes a lock.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb::db {

class Connection;

// One prepared statement. Bind parameters by their number (1-based), then step through the rows.
// A Statement obtained from the cache is reset and its bindings cleared when it goes out of scope,
// and returns to the cache for the next user.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind_int64(int index, int64_t value);
  Status bind_blob(int index, ByteView value);
  Status bind_text(int index, std::string_view value);
  Status bind_null(int index);

  // Advances to the next row: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps to completion, ignoring any rows.
  Status run();

  // Column readers check the storage class and fail with a column-type error naming the column
  // ("invalid column type TEXT at index 1 (balance), expected BLOB"). Views stay valid until the
  // next step, reset or column call on this statement.
  int column_count() const;
  int column_type(int index) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL, ...
  Result<int64_t> column_int64(int index) const;
  Result<ByteView> column_blob(int index) const;
  Result<std::string_view> column_text(int index) const;
  // A BLOB of exactly 32 bytes (ids, keys, roots); another size fails with
  // "invalid blob size 31 at index 1 (root), expected 32 bytes".
  Result<Hash32> column_blob32(int index) const;

  // Resets for another execution with new bindings (bindings are cleared).
  void reset();
  std::string_view sql() const;

 private:
  friend class Connection;
  struct Slot;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<Slot> slot);
  Error error(int rc) const;
  Error column_error(int index, const char* expected) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<Slot> slot_;  // set when the statement belongs to the cache
};

enum class OpenMode {
  // Read-write, created when missing, URI file names allowed, no per-connection mutex; the journal
  // mode is set to WAL and synchronous to FULL.
  ReadWrite,
  // Read-only; the file must exist. Sets no pragmas.
  ReadOnly,
};

class Connection {
 public:
  static constexpr size_t kStatementCacheSize = 16;

  static Result<Connection> open(const std::string& path, OpenMode mode);
  // A private in-memory database, for tests and tools.
  static Result<Connection> open_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares a statement for one use.
  Result<Statement> prepare(std::string_view sql);
  // A prepared statement from the connection's cache (prepared on first use; the least recently
  // used one is dropped when the cache is full). The text must be a constant of the program. If the
  // cached statement is in use further up the call stack, a fresh one is prepared instead, so
  // nested use is safe.
  Result<Statement> cached(std::string_view sql);

  // The INTEGER in the first column of the first row of a query without parameters; a query that
  // returns no row fails with "query returned no rows".
  Result<int64_t> query_int64(std::string_view sql);

  // Runs a text of one or more statements separated by ";", in order, stopping at the first error.
  Status execute_batch(std::string_view sql);
  // Runs one statement without parameters from the cache: for the transaction and savepoint
  // statements a hot path repeats, which execute_batch would prepare every time.
  Status run_cached(std::string_view sql);

  bool in_transaction() const;
  // The database file's full path; empty for an in-memory or temporary database.
  std::string file_path() const;
  int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  struct Cache;
  Connection(sqlite3* db);
  Error error(std::string_view sql, int rc) const;
  void close();

  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;
};

// A transaction opened with "BEGIN DEFERRED" or "BEGIN IMMEDIATE". Rolled back when it goes out of
// scope without commit().
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static Result<Transaction> begin(Connection& conn, Kind kind = Kind::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  Status rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// A savepoint with a fixed name from the program (letters, digits and "_" only). Rolled back to and
// released when it goes out of scope without release().
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& conn, std::string_view name);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();

  // Keeps what was written since the savepoint.
  Status release();
  // Undoes everything written since the savepoint and ends it.
  Status rollback();

 private:
  Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
};

}  // namespace pb::db
