#include "nodekeeper/status.hpp"

#include <filesystem>
#include <optional>

#include "nodekeeper/files.hpp"
#include "nodekeeper/json.hpp"
#include "nodekeeper/supervisor.hpp"
#include "nodekeeper/text.hpp"

namespace nodekeeper {
namespace {

constexpr std::size_t kStatusTailBytes = 4096;
constexpr std::size_t kLogsTailBytes = 65536;
constexpr std::uint64_t kStalledAfterSeconds = 45;
constexpr std::uint64_t kSyncingGap = 5;

struct NodeState {
  const char* sync;
  std::string headline;
  std::string detail;
};

std::string join(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).string(); }

std::string optional_number(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "null"; }

// Earnings count from the first balance the agent saw, kept in "agent-baseline".
std::string earned_since_baseline(const std::string& data_dir, u128 balance) {
  std::string path = join(data_dir, "agent-baseline");
  std::optional<u128> baseline;
  if (auto text = read_file(path, 4096); text && is_valid_utf8(*text)) baseline = parse_u128(trim_ws(*text));
  if (!baseline) {
    (void)write_file_replace(path, u128_to_decimal(balance));
    return "0";
  }
  return format_amount(balance > *baseline ? balance - *baseline : 0);
}

}  // namespace

std::string status_json(const AgentConfig& config, AgentState& state) {
  auto id = voter_id_from_keys(config.data_dir);
  Desired desired = read_desired(config.data_dir);

  std::optional<u128> balance;
  std::optional<std::uint64_t> network_height;
  std::optional<std::string> update, start_error;
  bool running = false;
  {
    AgentLock lock(state);
    if (!lock.poisoned()) {
      balance = lock->balance;
      network_height = lock->network_height;
      update = lock->update;
      start_error = lock->start_error;
      running = lock->child && !lock->child->has_exited();
    }
  }

  std::optional<std::uint64_t> height;
  NodeState node;
  if (!id) {
    node = {"not-joined", "Not joined to a network yet",
            "Run the join step: it makes your keys and a join request to send to the network's coordinator."};
  } else {
    std::string log = node_log_path(config.data_dir, *id);
    height = json_number_field(log_tail(log, kStatusTailBytes), "height");
    auto age = seconds_since_modified(log);
    if (!path_exists(join(config.data_dir, "genesis.json"))) {
      node = {"not-joined", "Waiting for the coordinator",
              "Your join request is made; the node starts when you add the peers and genesis files the "
              "coordinator sends."};
    } else if (desired == Desired::stop) {
      node = {"stopped", "Your node is stopped", "Press Start node to run it again."};
    } else if (config.supervise && !running && start_error) {
      node = {"starting", "Your node could not start",
              "cannot start the node: " + *start_error + ". The agent tries again in about 30 seconds."};
    } else if (config.supervise && !running) {
      node = {"starting", "Starting your node\u2026", ""};
    } else if (height && age && *age > kStalledAfterSeconds) {
      node = {"stalled", "No new blocks",
              "The node has not written a block for " + std::to_string(*age) +
                  " seconds. The network may be down or this machine may be offline."};
    } else if (height && network_height && *height + kSyncingGap < *network_height) {
      node = {"syncing", "Catching up with the network", std::to_string(*network_height - *height) + " blocks behind."};
    } else if (height) {
      node = {"synced", "Your node is in sync", ""};
    } else {
      node = {"starting", "Starting your node\u2026", "Waiting for the first block."};
    }
  }

  std::optional<std::string> balance_text, earned_text;
  if (balance) {
    balance_text = format_amount(*balance);
    earned_text = earned_since_baseline(config.data_dir, *balance);
  }

  std::string out;
  out += "{\"version\":\"";
  out += kAgentVersion;
  out += "\",\"sync\":\"";
  out += node.sync;
  out += "\",\"headline\":\"" + json_escape(node.headline);
  out += "\",\"detail\":\"" + json_escape(node.detail);
  out += "\",\"desired\":\"";
  out += desired == Desired::stop ? "stop" : "run";
  out += "\",\"running\":";
  out += running ? "true" : "false";
  out += ",\"voterId\":" + (id ? std::to_string(*id) : std::string("null"));
  out += ",\"height\":" + optional_number(height);
  out += ",\"networkHeight\":" + optional_number(network_height);
  out += ",\"balance\":" + json_string_or_null(balance_text);
  out += ",\"earned\":" + json_string_or_null(earned_text);
  out += ",\"update\":" + json_string_or_null(update);
  out += "}";
  return out;
}

std::string logs_text(const std::string& data_dir, std::size_t n) {
  auto id = voter_id_from_keys(data_dir);
  if (!id) return "No node set up yet.\n";
  std::string out;
  auto append_last = [&](const std::string& path, const char* prefix) {
    std::string tail = log_tail(path, kLogsTailBytes);
    auto lines = split_lines(tail);
    std::size_t first = lines.size() > n ? lines.size() - n : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
      out += prefix;
      out += lines[i];
      out += '\n';
    }
  };
  append_last(node_log_path(data_dir, *id), "");
  append_last(node_err_path(data_dir, *id), "[stderr] ");
  return out;
}

}  // namespace nodekeeper
