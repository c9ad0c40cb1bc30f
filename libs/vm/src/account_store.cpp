#include "vm/account_store.hpp"

namespace pb::vm {

std::string_view status_name(ProgramStatus status) {
  switch (status) {
    case ProgramStatus::Success: return "Success";
    case ProgramStatus::InvalidSyscall: return "InvalidSyscall";
    case ProgramStatus::BadPointer: return "BadPointer";
    case ProgramStatus::AccessDenied: return "AccessDenied";
    case ProgramStatus::InstrLimitExceeded: return "InstrLimitExceeded";
    case ProgramStatus::AccountNotFound: return "AccountNotFound";
    case ProgramStatus::InsufficientFunds: return "InsufficientFunds";
    case ProgramStatus::GenericError: return "GenericError";
    case ProgramStatus::InvalidElf: return "InvalidElf";
  }
  return "?";
}

const VmAccount* CachedAccountStore::lookup(const Key32& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) it = cache_.emplace(key, source_.load(key)).first;
  return it->second ? &*it->second : nullptr;
}

const Bytes* CachedAccountStore::account_data(const Key32& key) {
  const VmAccount* a = lookup(key);
  return a ? &a->data : nullptr;
}

StatusResult CachedAccountStore::write_access(const Key32& key) {
  const VmAccount* a = lookup(key);
  if (!a) return std::unexpected(ProgramStatus::AccountNotFound);
  if (!a->writable) return std::unexpected(ProgramStatus::AccessDenied);
  return {};
}

StatusResult CachedAccountStore::set_data(const Key32& key, ByteView data) {
  const VmAccount* a = lookup(key);
  if (!a || !a->writable) return std::unexpected(ProgramStatus::AccessDenied);
  cache_[key]->data.assign(data.begin(), data.end());
  touched_.insert(key);
  return {};
}

StatusResult CachedAccountStore::create(const Key32& key, ByteView data, bool writable) {
  if (lookup(key)) return std::unexpected(ProgramStatus::GenericError);
  cache_[key] = VmAccount{Bytes(data.begin(), data.end()), Key32{}, 0, writable};
  touched_.insert(key);
  return {};
}

std::map<Key32, VmAccount> CachedAccountStore::written() const {
  std::map<Key32, VmAccount> out;
  for (const Key32& key : touched_) out.emplace(key, *cache_.at(key));
  return out;
}

}  // namespace pb::vm
