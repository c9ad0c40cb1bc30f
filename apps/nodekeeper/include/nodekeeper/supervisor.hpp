#pragma once
// The supervisor of ledgerd: once a second it reads the operator's wish from "agent.desired" and
// starts, restarts or stops the node's ledgerd child.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "nodekeeper/config.hpp"
#include "nodekeeper/state.hpp"

namespace nodekeeper {

enum class Desired { run, stop };

// "agent.desired" says stop exactly when its trimmed text is "stop"; a missing, unreadable or
// invalid file, or any other text, means run.
Desired read_desired(const std::string& data_dir);

// Replaces "agent.desired" with "run\n" or "stop\n". The error is the system's error text (a
// missing or read-only data folder is not created or changed).
std::expected<void, std::string> write_desired(const std::string& data_dir, Desired desired);

// The program and the ten arguments ledgerd is started with for voter `id` (argv[0] included).
std::vector<std::string> ledgerd_command(const AgentConfig& config, std::uint32_t id);

struct SupervisorSettings {
  std::chrono::milliseconds tick = std::chrono::seconds(1);
  std::uint64_t log_rotate_bytes = 64ull << 20;
  // How long a stop waits for the killed child before trying again on the next tick.
  std::chrono::milliseconds kill_wait = std::chrono::seconds(10);
  int delay_after_exit = 5;
  int delay_after_failed_start = 30;
};

class Supervisor {
 public:
  Supervisor(const AgentConfig& config, AgentState& state, SupervisorSettings settings = {})
      : config_(config), state_(state), settings_(settings) {}

  // One tick without its sleep. False when the state's lock is poisoned (supervising ends).
  bool tick();

  int restart_delay() const { return restart_delay_; }

 private:
  void start_child(AgentFields& fields, std::uint32_t id);

  const AgentConfig& config_;
  AgentState& state_;
  SupervisorSettings settings_;
  int restart_delay_ = 0;
};

// Sleeps a tick, then ticks, until the state's lock is poisoned.
void supervisor_loop(const AgentConfig& config, AgentState& state, SupervisorSettings settings = {});

}  // namespace nodekeeper
