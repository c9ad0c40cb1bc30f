#pragma once
// How a run reaches the ledger's accounts: the ledger's AccountSource behind the run's
// CachedAccountStore, which loads each account at most once, keeps every change in memory, and
// hands the accounts it changed back in one piece when the run succeeded. ProgramStatus is the
// small code in which all of this reports its outcome.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb::vm {

enum class ProgramStatus : uint32_t {
  Success = 0,
  InvalidSyscall = 1,
  BadPointer = 2,
  AccessDenied = 3,
  InstrLimitExceeded = 4,
  AccountNotFound = 5,
  InsufficientFunds = 6,
  GenericError = 7,
  InvalidElf = 8,
};
// "Success", "InvalidSyscall", ... "InvalidElf": the texts the runner's logs carry.
std::string_view status_name(ProgramStatus status);

using StatusResult = std::expected<void, ProgramStatus>;

struct VmAccount {
  Bytes data;
  Key32 owner{};
  uint64_t balance = 0;
  bool writable = false;
  bool operator==(const VmAccount&) const = default;
};

// Implemented by the ledger side. load has no error outcome: a source that cannot read the
// ledger records a sticky error (fail()) and the runner checks failed() after the run, failing
// the whole block, so an account that may exist is never silently taken as absent.
class AccountSource {
 public:
  virtual ~AccountSource() = default;
  virtual std::optional<VmAccount> load(const Key32& key) = 0;
  // The accounts a successful run created or changed, ordered by key.
  virtual void commit(std::map<Key32, VmAccount> accounts) = 0;

  bool failed() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

 protected:
  // Keeps the first error; later ones add nothing the block's failure needs.
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }

 private:
  std::optional<Error> error_;
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // The account, or null. The pointer stays valid for the store's life.
  virtual const VmAccount* lookup(const Key32& key) = 0;
  virtual const Bytes* account_data(const Key32& key) = 0;
  // AccountNotFound when missing, AccessDenied when not writable.
  virtual StatusResult write_access(const Key32& key) = 0;
  // Replaces the data, keeping owner, balance and writable; AccessDenied when missing or not writable.
  virtual StatusResult set_data(const Key32& key, ByteView data) = 0;
  // GenericError when the key exists (in the run or in the ledger); else adds the account with a
  // zero owner and balance.
  virtual StatusResult create(const Key32& key, ByteView data, bool writable) = 0;
};

// The store of every run. The cache grows by one entry per distinct key looked up or created;
// every such operation is paid for in compute units, so the run's budget bounds it.
class CachedAccountStore final : public AccountStore {
 public:
  explicit CachedAccountStore(AccountSource& source) : source_(source) {}

  const VmAccount* lookup(const Key32& key) override;
  const Bytes* account_data(const Key32& key) override;
  StatusResult write_access(const Key32& key) override;
  StatusResult set_data(const Key32& key, ByteView data) override;
  StatusResult create(const Key32& key, ByteView data, bool writable) override;

  // The accounts on which set_data or create succeeded (a put of identical bytes included), with
  // their final contents, ordered by key. Accounts only read are not among them: which accounts a
  // run commits is part of the consensus records.
  std::map<Key32, VmAccount> written() const;
  // After a successful run and write-back: hands written() to the source.
  void commit_to_source() { source_.commit(written()); }

 private:
  AccountSource& source_;
  std::map<Key32, std::optional<VmAccount>> cache_;  // nullopt: known not to exist
  std::set<Key32> touched_;
};

}  // namespace pb::vm
