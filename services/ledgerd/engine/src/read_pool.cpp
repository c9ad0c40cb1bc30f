#include "ledgerd/engine/read_pool.hpp"

#include <utility>

namespace pb {
namespace {

static_assert(kReadPoolCacheKiB == 16 * 1024, "the pragma below states the page cache");

Result<db::Connection> open_reader(const std::string& path) {
  // An in-memory ledger (tests) has no file a second connection could open.
  if (path.empty()) return fail("the ledger has no file to read");
  auto conn = PB_TRY(db::Connection::open(path, db::OpenMode::ReadOnly));
  PB_TRY_VOID(conn.execute_batch("PRAGMA cache_size=-16384"));
  return conn;
}

}  // namespace

ReadPool::ReadPool(std::string path, size_t size, std::string unavailable_message)
    : path_(std::move(path)), size_(size == 0 ? 1 : size), message_(std::move(unavailable_message)) {}

ReadPool::Lease::Lease(ReadPool& owner, std::unique_ptr<db::Connection> conn)
    : owner_(&owner), conn_(std::move(conn)), exceptions_(std::uncaught_exceptions()) {}

ReadPool::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), conn_(std::move(other.conn_)), exceptions_(other.exceptions_) {}

void ReadPool::Lease::mark_failed() {
  std::lock_guard lock(owner_->mutex_);
  owner_->failed_ = true;
}

ReadPool::Lease::~Lease() {
  if (!owner_) return;
  const bool unwinding = std::uncaught_exceptions() > exceptions_;
  // A read transaction left open by a borrower that stopped half way must not pin an old snapshot
  // for the next one.
  if (conn_ && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
  owner_->give_back(std::move(conn_), unwinding);
}

void ReadPool::give_back(std::unique_ptr<db::Connection> conn, bool failed) {
  {
    std::lock_guard lock(mutex_);
    if (failed) failed_ = true;
    idle_.push_back(std::move(conn));
  }
  returned_.notify_one();
}

Result<ReadPool::Lease> ReadPool::lease() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return failed_ || !idle_.empty() || opened_ < size_; });
  if (failed_) return fail(message_);
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(conn));
  }
  ++opened_;
  lock.unlock();
  auto opened = open_reader(path_);
  if (!opened) {
    lock.lock();
    --opened_;
    lock.unlock();
    returned_.notify_one();
    return fail(std::move(opened.error()));
  }
  return Lease(*this, std::make_unique<db::Connection>(std::move(*opened)));
}

bool ReadPool::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace pb
