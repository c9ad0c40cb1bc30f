/*
 * Turns SQLite's C calls into owning objects whose failures come back as Result or Status values
 * with the SQL text attached. A Connection opens the database and hands out Statements, either
 * private ones or ones borrowed from its cache through a shared Slot; the caller binds, steps and
 * reads columns, and the Statement's destructor finalizes it or gives it back. Transaction and
 * Savepoint are guards over execute_batch: ending one clears its connection pointer, and a guard
 * destroyed with the pointer still set undoes its work. Both keep the Connection's address, so it
 * must not be moved while a guard is alive.
 */
#include "ledgerd/db/sqlite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ledgerd/db/wal_write_vfs.hpp"

namespace pb::db {

// A cache entry shared between the cache and the Statement that borrows it. The statement is
// finalized when the last owner lets go, so an entry dropped from a full cache while borrowed stays
// usable until the borrower is done.
struct Statement::Slot {
  sqlite3_stmt* stmt = nullptr;
  // Set by Connection::cached when it lends the statement and cleared by Statement::release; while
  // it is set, another request for the same text gets its own statement.
  bool in_use = false;
  explicit Slot(sqlite3_stmt* s) : stmt(s) {}
  ~Slot() { sqlite3_finalize(stmt); }
};

struct Connection::Cache {
  struct Entry {
    std::string sql;
    std::shared_ptr<Statement::Slot> slot;
    uint64_t last_use = 0;
  };
  std::vector<Entry> entries;
  // Counts calls to cached rather than time; each entry's last_use is a copy of it, so the
  // smallest value marks the least recently used entry.
  uint64_t clock = 0;
};

namespace {

constexpr std::string_view kPageCachePragma = "PRAGMA cache_size=-262144";  // KiB: 256 MiB

// SQLite keeps memory statistics under one process-wide mutex, taken on every allocation of every
// connection; with several connections in use on several threads (admission checks on the JSON-RPC
// threads) that mutex is where they queue. Nothing here reads the statistics, so they are turned
// off once, before the library initialises itself on the first open.
void configure_sqlite_once() {
  // The static's initialiser runs once even when several threads open their first connection
  // together. SQLite accepts this setting only before it is initialised, so both open functions
  // call this ahead of sqlite3_open_v2.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
  }
  return "UNKNOWN";
}

}  // namespace

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<Slot> slot)
    : stmt_(stmt), db_(db), slot_(std::move(slot)) {}

// Clearing the source's stmt_ makes its release do nothing, so the statement is finalized or
// returned once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), slot_(std::move(other.slot_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A borrowed statement is reset before it is marked free. The reset also ends a SELECT that was
// left half read, which would otherwise keep its read snapshot open while sitting in the cache. If
// the entry was evicted in the meantime, dropping slot_ here removes the last owner and finalizes
// the statement.
void Statement::release() {
  if (!stmt_) return;
  if (slot_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->in_use = false;
    slot_.reset();
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

std::string_view Statement::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

// Codes are compared by their low byte because extended codes are on: a unique violation is 2067,
// and 2067 & 0xff is 19, the plain constraint code.
Error Statement::error(int rc) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // sqlite3_errmsg describes the most recent failure on the connection; fall back to the code's
  // generic text if it does not match (it cannot be trusted after another call succeeded).
  if (db_ && (sqlite3_errcode(db_) & 0xff) != (rc & 0xff)) msg = sqlite3_errstr(rc);
  return Error(msg).context(std::string(sql()));
}

Error Statement::column_error(int index, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return Error(fmt::format("invalid column type {} at index {} ({}), expected {}",
                           storage_class_name(sqlite3_column_type(stmt_, index)), index, name ? name : "?", expected))
      .context(std::string(sql()));
}

Status Statement::bind_int64(int index, int64_t value) {
  // SQLite refuses to bind on a statement that has been stepped and not reset, so call reset()
  // between executions; this holds for the other bind methods too.
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Status Statement::bind_blob(int index, ByteView value) {
  // A zero-length blob must still bind as a BLOB, not as NULL: give SQLite a non-null pointer.
  static const uint8_t kEmpty = 0;
  const void* p = value.empty() ? &kEmpty : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer need not
  // outlive it.
  const int rc = sqlite3_bind_blob64(stmt_, index, p, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Status Statement::bind_text(int index, std::string_view value) {
  // As with blobs, a null pointer would bind NULL, so an empty view needs a real address to be
  // stored as empty text.
  static const char kEmpty = 0;
  const char* p = value.empty() ? &kEmpty : value.data();
  const int rc = sqlite3_bind_text64(stmt_, index, p, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Status Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

// The error is built before the reset, while the connection still describes this failure. After
// false, do not step again without a reset in mind: SQLite would start the statement over with the
// same bindings.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error(rc);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Status Statement::run() {
  for (;;) {
    const bool row = PB_TRY(step());
    if (!row) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

Result<int64_t> Statement::column_int64(int index) const {
  // Checked before reading because SQLite converts silently: the text 'x' read as an integer would
  // give 0 instead of an error. Column indexes start at 0, unlike parameter numbers.
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return fail(column_error(index, "INTEGER"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<ByteView> Statement::column_blob(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return fail(column_error(index, "BLOB"));
  const void* p = sqlite3_column_blob(stmt_, index);
  // The length is asked for after the pointer, so it describes the form of the value that was just
  // fetched. A zero-length blob gives a null pointer with length 0, which is an empty view.
  const int n = sqlite3_column_bytes(stmt_, index);
  return ByteView(static_cast<const uint8_t*>(p), static_cast<size_t>(n));
}

Result<std::string_view> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(column_error(index, "TEXT"));
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// The type check comes from column_blob and the size check from here, so a two-byte blob fails
// with its size in the message. The bytes are copied, so the result outlives the row, unlike the
// views.
Result<Hash32> Statement::column_blob32(int index) const {
  const ByteView b = PB_TRY(column_blob(index));
  if (b.size() != 32) {
    const char* name = sqlite3_column_name(stmt_, index);
    return fail(Error(fmt::format("invalid blob size {} at index {} ({}), expected 32 bytes", b.size(), index,
                                  name ? name : "?"))
                    .context(std::string(sql())));
  }
  Hash32 h;
  std::memcpy(h.data(), b.data(), 32);
  return h;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

// Statements hold the sqlite3 handle, not this object, so they keep working after the move. The
// source is left without handle or cache and may only be destroyed or assigned to.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.reset();  // finalizes every statement no Statement still holds
  // close_v2 defers the close until any statement still held elsewhere is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Error Connection::error(std::string_view sql, int rc) const {
  const char* msg = sqlite3_errmsg(db_);
  if ((sqlite3_errcode(db_) & 0xff) != (rc & 0xff)) msg = sqlite3_errstr(rc);
  return Error(msg).context(std::string(sql));
}

Result<Connection> Connection::open(const std::string& path, OpenMode mode) {
  configure_sqlite_once();
  int flags = SQLITE_OPEN_NOMUTEX;
  if (mode == OpenMode::ReadWrite) {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  } else {
    flags |= SQLITE_OPEN_READONLY;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, wal_write_vfs());
  if (rc != SQLITE_OK) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // SQLite usually returns a handle even when opening fails, and it must be closed. The message
    // belongs to that handle, so it is copied into the error first.
    sqlite3_close_v2(db);
    return fail(std::move(e.context(fmt::format("opening {}", path))));
  }
  // Results now carry the detailed code in their upper bits, which is why the error helpers mask
  // with 0xff.
  sqlite3_extended_result_codes(db, 1);
  Connection conn(db);
  if (mode == OpenMode::ReadWrite) {
    PB_TRY_VOID_CTX(conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"),
                    fmt::format("opening {}", path));
  }
  // Account reads land anywhere in the table; a page cache of this size keeps the hot part of a
  // ledger of millions of accounts in memory instead of re-reading pages from the file. Pages are
  // only allocated as they are used.
  PB_TRY_VOID_CTX(conn.execute_batch(kPageCachePragma), fmt::format("opening {}", path));
  return conn;
}

// Uses SQLite's default file layer and leaves the journal, sync and cache settings alone. Each
// call creates a separate empty database that disappears with its connection.
Result<Connection> Connection::open_memory() {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement of the text; with no tail requested, whatever follows it is
  // ignored. Use execute_batch for several.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(error(sql, rc));
  // Blank or comment-only text compiles successfully to a null statement, which would be unusable
  // in a Statement.
  if (!stmt) return fail(Error("empty statement").context(std::string(sql)));
  return Statement(stmt, db_, nullptr);
}

// Looks the text up linearly, which is cheap for at most kStatementCacheSize entries. A hit needs
// no cleaning because release has already reset the statement and cleared its bindings. A miss
// compiles first and evicts afterwards, so text that fails to compile costs no entry.
Result<Statement> Connection::cached(std::string_view sql) {
  Cache& c = *cache_;
  ++c.clock;
  for (Cache::Entry& e : c.entries) {
    if (e.sql.size() == sql.size() && e.sql == sql) {
      if (e.slot->in_use) return prepare(sql);  // nested use: a private copy
      e.last_use = c.clock;
      e.slot->in_use = true;
      return Statement(e.slot->stmt, db_, e.slot);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(error(sql, rc));
  if (!stmt) return fail(Error("empty statement").context(std::string(sql)));
  auto slot = std::make_shared<Statement::Slot>(stmt);
  slot->in_use = true;
  // With 16 entries present, a 17th text removes the one with the smallest last_use, keeping the
  // size at 16. The victim may be on loan; its borrower's share of the slot keeps it alive.
  if (c.entries.size() >= kStatementCacheSize) {
    auto oldest =
        std::min_element(c.entries.begin(), c.entries.end(),
                         [](const Cache::Entry& a, const Cache::Entry& b) { return a.last_use < b.last_use; });
    c.entries.erase(oldest);
  }
  c.entries.push_back(Cache::Entry{std::string(sql), slot, c.clock});
  return Statement(stmt, db_, std::move(slot));
}

Result<int64_t> Connection::query_int64(std::string_view sql) {
  auto st = PB_TRY(prepare(sql));
  // An aggregate over no rows, such as max(), still returns one row holding NULL, so it passes
  // this test and fails below with a column-type error.
  if (!PB_TRY(st.step())) return fail(Error("query returned no rows").context(std::string(sql)));
  return st.column_int64(0);
}

Status Connection::run_cached(std::string_view sql) {
  auto st = PB_TRY(cached(sql));
  return st.run();
}

// Each statement is compiled after the previous one has run, so it can use a table created earlier
// in the same text. Statements completed before an error stay in effect unless an enclosing
// transaction is rolled back.
Status Connection::execute_batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return fail(error(std::string_view(p, static_cast<size_t>(end - p)), rc));
    p = tail;
    if (!stmt) continue;  // only whitespace or a comment was left
    Statement s(stmt, db_, nullptr);
    PB_TRY_VOID(s.run());
  }
  return {};
}

std::string Connection::file_path() const {
  const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return name ? std::string(name) : std::string();
}

// Autocommit is off between BEGIN and its end, and also inside an outermost SAVEPOINT.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, Kind kind) {
  // IMMEDIATE takes the write lock now, so contention shows up here; DEFERRED takes no lock until
  // the first read or write, so it can surface in a later statement.
  PB_TRY_VOID(conn.execute_batch(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  // SQLite rolls back by itself after some errors, such as a full disk; the test avoids a ROLLBACK
  // with no transaction to end.
  if (conn_ && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

Status Transaction::commit() {
  PB_CHECK(conn_ != nullptr, "transaction already ended");
  // Ends the guard before running COMMIT, so the destructor does nothing whatever the outcome. The
  // caller gets COMMIT's own error, not that of the cleanup below.
  Connection* c = std::exchange(conn_, nullptr);
  Status r = c->execute_batch("COMMIT");
  // A failed commit leaves nothing half-done behind: the transaction is given up.
  if (!r && c->in_transaction()) (void)c->execute_batch("ROLLBACK");
  return r;
}

Status Transaction::rollback() {
  PB_CHECK(conn_ != nullptr, "transaction already ended");
  Connection* c = std::exchange(conn_, nullptr);
  return c->execute_batch("ROLLBACK");
}

// ---- Savepoint ----

Result<Savepoint> Savepoint::begin(Connection& conn, std::string_view name) {
  // A savepoint name cannot be a bound parameter and is pasted into the SQL text, so it is
  // restricted to characters that cannot end the statement.
  PB_CHECK(!name.empty() && std::all_of(name.begin(), name.end(),
                                        [](char c) {
                                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                                 (c >= '0' && c <= '9') || c == '_';
                                        }),
           "savepoint names are program constants of letters, digits and underscores");
  // Outside a transaction, SAVEPOINT opens one.
  PB_TRY_VOID(conn.execute_batch(fmt::format("SAVEPOINT {}", name)));
  return Savepoint(conn, std::string(name));
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}

Savepoint::~Savepoint() {
  if (conn_) (void)rollback();
}

Status Savepoint::release() {
  PB_CHECK(conn_ != nullptr, "savepoint already ended");
  Connection* c = std::exchange(conn_, nullptr);
  // When this savepoint opened the transaction, RELEASE commits it; inside another transaction the
  // writes still depend on the outer one. It also ends savepoints begun after it, so inner guards
  // must end first.
  return c->execute_batch(fmt::format("RELEASE {}", name_));
}

Status Savepoint::rollback() {
  PB_CHECK(conn_ != nullptr, "savepoint already ended");
  Connection* c = std::exchange(conn_, nullptr);
  // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE must follow to remove
  // it. execute_batch stops at the first error, so a failed undo is not followed by a RELEASE that
  // would keep the writes.
  return c->execute_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", name_));
}

}  // namespace pb::db
