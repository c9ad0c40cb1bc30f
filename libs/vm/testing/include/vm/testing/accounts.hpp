#pragma once
// An in-memory ledger behind a run's account store, for tests: accounts in a map, the loads it
// served counted, and what a successful run handed back recorded.

#include <map>
#include <optional>

#include "common/bytes.hpp"
#include "vm/account_store.hpp"

namespace pb::vm::testing {

class MemoryAccountSource : public AccountSource {
 public:
  std::map<Key32, VmAccount> accounts;
  std::map<Key32, int> loads;
  std::optional<std::map<Key32, VmAccount>> committed;

  std::optional<VmAccount> load(const Key32& key) override {
    ++loads[key];
    auto it = accounts.find(key);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }
  void commit(std::map<Key32, VmAccount> changed) override { committed = std::move(changed); }
  // From now on the source reports a failed read (sticky, as a broken database would).
  void break_reads(Error e) { fail(std::move(e)); }
};

inline Key32 filled_key(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

}  // namespace pb::vm::testing
