#include "nodekeeper/supervisor.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "nodekeeper/files.hpp"
#include "nodekeeper/text.hpp"

namespace nodekeeper {
namespace {

std::string join(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).string(); }

void print_error_line(const std::string& line) {
  std::string text = "nodekeeper: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Desired read_desired(const std::string& data_dir) {
  auto text = read_file(join(data_dir, "agent.desired"), 4096);
  if (!text || !is_valid_utf8(*text)) return Desired::run;
  return trim_ws(*text) == "stop" ? Desired::stop : Desired::run;
}

std::expected<void, std::string> write_desired(const std::string& data_dir, Desired desired) {
  return write_file_replace(join(data_dir, "agent.desired"), desired == Desired::stop ? "stop\n" : "run\n");
}

std::vector<std::string> ledgerd_command(const AgentConfig& config, std::uint32_t id) {
  std::string d = config.data_dir;
  std::string sid = std::to_string(id);
  return {join(config.bin_dir, "ledgerd"),
          "--home",
          (std::filesystem::path(d) / ("v" + sid) / "bank").string(),
          "--genesis",
          join(d, "genesis.json"),
          "--owned-voter",
          sid,
          "--owned-peers",
          join(d, "peers"),
          "--owned-key",
          join(d, sid + ".key")};
}

bool Supervisor::tick() {
  auto id = voter_id_from_keys(config_.data_dir);
  if (!id) return true;
  if (!path_exists(join(config_.data_dir, "genesis.json")) || !path_exists(join(config_.data_dir, "peers")))
    return true;
  Desired desired = read_desired(config_.data_dir);

  AgentLock lock(state_);
  if (lock.poisoned()) return false;
  AgentFields& fields = *lock;

  if (fields.child) {
    if (fields.child->try_reap()) {
      fields.child.reset();
      restart_delay_ = settings_.delay_after_exit;
    } else if (desired == Desired::run) {
      return true;
    } else {
      // Held under the lock on purpose: a status request waits and then sees the node stopped.
      if (fields.child->kill_and_reap(settings_.kill_wait)) {
        fields.child.reset();
      } else {
        print_error_line("the node did not end after SIGKILL; trying again");
      }
      return true;
    }
  }

  if (desired == Desired::run && !fields.child) {
    if (restart_delay_ > 0) {
      --restart_delay_;
    } else {
      start_child(fields, *id);
    }
  }
  return true;
}

void Supervisor::start_child(AgentFields& fields, std::uint32_t id) {
  ChildLogs logs{node_log_path(config_.data_dir, id), node_err_path(config_.data_dir, id), settings_.log_rotate_bytes};
  auto started = [&]() -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
    std::string folder = join(config_.data_dir, "v" + std::to_string(id));
    auto command = ledgerd_command(config_, id);
    if (auto made = create_folders(folder); !made)
      return std::unexpected("cannot create " + folder + ": " + made.error());
    return ChildProcess::start(command[0], command, logs);
  }();
  if (started) {
    fields.child = std::move(*started);
    fields.start_error.reset();
    restart_delay_ = 0;
    return;
  }
  print_error_line("cannot start the node: " + started.error());
  fields.start_error = started.error();
  restart_delay_ = settings_.delay_after_failed_start;
}

void supervisor_loop(const AgentConfig& config, AgentState& state, SupervisorSettings settings) {
  Supervisor supervisor(config, state, settings);
  while (true) {
    std::this_thread::sleep_for(settings.tick);
    if (!supervisor.tick()) return;
  }
}

}  // namespace nodekeeper
