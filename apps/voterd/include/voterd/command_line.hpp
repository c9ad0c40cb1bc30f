#pragma once
// The voterd command line: the command word, the argument counts and the number rules, checked
// before anything else happens. Only parsing lives here; main runs the chosen command.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace pb {

inline constexpr std::string_view kVoterdUsage =
    "usage: voterd keygen <key-file> | check-final <host:port> <height> [genesis-file] | "
    "run <id> <peers-file> <key-file> <state-file> [timeout-ms [idle-ms]]";

inline constexpr uint64_t kDefaultTimeoutMs = 1000;
inline constexpr uint64_t kDefaultIdleMs = 0;

struct KeygenCommand {
  std::string key_path;
  bool operator==(const KeygenCommand&) const = default;
};

struct CheckFinalCommand {
  std::string address;  // "host:port" as given; also the Host header
  uint64_t height = 0;
  std::optional<std::string> genesis_path;
  bool operator==(const CheckFinalCommand&) const = default;
};

struct RunCommand {
  uint16_t id = 0;
  std::string peers_path;
  std::string key_path;
  std::string state_path;
  uint64_t timeout_ms = kDefaultTimeoutMs;
  uint64_t idle_ms = kDefaultIdleMs;
  bool operator==(const RunCommand&) const = default;
};

using VoterdCommand = std::variant<KeygenCommand, CheckFinalCommand, RunCommand>;

// The command for the arguments after the program name, or the message voter_fatal must print:
// the usage text for an unknown word or a wrong count (the word is compared exactly, case and
// all), else the first number that fails ("height must be a number", "id must be a number",
// "timeout must be milliseconds", "idle wait must be milliseconds", checked in that order).
Result<VoterdCommand> parse_command_line(std::span<const std::string> args);

// The default when the argument is absent, else the argument as an unsigned decimal u64 (optional
// leading "+"); none when it is not one.
std::optional<uint64_t> parse_ms_arg(std::optional<std::string_view> arg, uint64_t default_value);

}  // namespace pb
