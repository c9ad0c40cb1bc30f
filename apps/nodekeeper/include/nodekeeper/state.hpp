#pragma once
// The agent's one record of shared mutable state, behind one mutex. A thread that leaves the lock
// through an exception marks it poisoned: readers then count every field as absent and the
// supervisor ends.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nodekeeper/child.hpp"
#include "nodekeeper/text.hpp"

namespace nodekeeper {

struct AgentFields {
  std::optional<u128> balance;                  // payout balance in base units (updater)
  std::optional<std::uint64_t> network_height;  // from the gateway (updater)
  std::unique_ptr<ChildProcess> child;          // the running ledgerd (supervisor only)
  std::optional<std::string> update;            // release notice (updater)
  std::optional<std::string> start_error;       // why the last start of ledgerd failed (supervisor)
};

class AgentLock;

class AgentState {
 private:
  friend class AgentLock;
  std::mutex mutex_;
  bool poisoned_ = false;
  AgentFields fields_;
};

// Holds the state's mutex for its lifetime. Check poisoned() before touching the fields.
class AgentLock {
 public:
  explicit AgentLock(AgentState& state) : state_(state), lock_(state.mutex_), exceptions_(std::uncaught_exceptions()) {}
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;
  ~AgentLock() {
    if (std::uncaught_exceptions() > exceptions_) state_.poisoned_ = true;
  }

  bool poisoned() const { return state_.poisoned_; }
  AgentFields* operator->() { return &state_.fields_; }
  AgentFields& operator*() { return state_.fields_; }

 private:
  AgentState& state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

}  // namespace nodekeeper
