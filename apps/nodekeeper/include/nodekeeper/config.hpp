#pragma once
// The agent's settings (from the command line and three environment variables) and the layout of
// its data folder.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace nodekeeper {

inline constexpr const char* kAgentVersion = "0.1.0";
inline constexpr const char* kUsage =
    "usage: nodekeeper serve [--dir D] [--bin B] [--port N] [--gateway URL] [--no-supervise]";

// Read-only after start-up; shared by every thread without a lock.
struct AgentConfig {
  std::string data_dir;
  std::string bin_dir;
  std::string gateway;
  std::string updates;
  std::string signers;
  std::uint16_t port = 7878;
  bool supervise = true;
};

// What start-up reads of its surroundings; absent = not set.
struct Environment {
  std::optional<std::string> zolt_voters;
  std::optional<std::string> home;
  std::optional<std::string> userprofile;
  std::optional<std::string> executable;  // the agent's own path, when it can be learned
};

Environment read_environment();

// Parses the arguments after the program name ("serve" and its options). The error is the message
// to print after "nodekeeper: " (exit status 2).
std::expected<AgentConfig, std::string> parse_command_line(std::span<const std::string> args, const Environment& env);

// Whether a gateway or updates base address may be used: any https address, or plain http only to
// exactly the host 127.0.0.1 (with an optional port), so "http://127.0.0.1.example" and
// "http://127.0.0.1@evil.example" are refused.
bool base_address_allowed(std::string_view address);

// The smallest id of an entry "{id}.key" in the folder (an optional leading "+" is accepted, the
// id fits in u32); absent when there is none or the folder cannot be read. Never cached.
std::optional<std::uint32_t> voter_id_from_keys(const std::string& folder);

// Names inside the data folder.
std::string data_file(const AgentConfig& config, const std::string& name);
std::string node_log_path(const std::string& data_dir, std::uint32_t id);  // v{id}.log
std::string node_err_path(const std::string& data_dir, std::uint32_t id);  // v{id}.err

}  // namespace nodekeeper
