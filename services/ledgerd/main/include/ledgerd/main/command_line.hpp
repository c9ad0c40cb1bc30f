#pragma once
// The ledgerd command line: twelve long options and -h/--help, parsed by hand so that what the
// operator sees (error texts, the order in which failures are found, exit statuses) is fixed by us
// and not by a parser library. Parsing reads no file, no environment and nothing on disk.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ip_address.hpp"

namespace pb {

inline constexpr uint64_t kDefaultOwnedTimeoutMs = 2000;
inline constexpr uint64_t kDefaultOwnedGatherMs = 50;
inline constexpr uint64_t kDefaultOwnedIdleMs = 1000;

// The parsed command line, one field per option. Paths are kept exactly as given (never empty).
struct Options {
  std::string home;
  std::string genesis;
  bool inspect_snapshot = false;
  bool dump_accounts = false;
  std::optional<uint16_t> owned_voter;
  std::optional<std::string> owned_peers;
  std::optional<std::string> owned_key;
  uint64_t owned_timeout_ms = kDefaultOwnedTimeoutMs;
  std::optional<std::string> owned_rpc;  // any text; resolved only when the server binds it
  std::vector<IpAddress> owned_allow;    // in command-line order
  uint64_t owned_gather_ms = kDefaultOwnedGatherMs;
  uint64_t owned_idle_ms = kDefaultOwnedIdleMs;

  friend bool operator==(const Options&, const Options&) = default;
};

enum class OptionValue { Flag, Path, Voter, Milliseconds, Text, IpAddress };

// One declared option, as listed in the help.
struct CliOption {
  std::string_view name;        // "--home"
  std::string_view value_name;  // "HOME"; empty for a flag
  OptionValue value;
  bool repeatable;
  std::string_view default_text;  // shown as "[default: ...]"; empty when there is none
  std::string_view help;
};

// The declared options in declaration (and help) order; -h/--help is not among them.
std::span<const CliOption> build_cli();

// Where the command line ends the process instead of running it: the help (status 0, text for
// standard output) or a parse failure (status 2, text for standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
  friend bool operator==(const CliExit&, const CliExit&) = default;
};

// Parses the process's arguments, the program's own path first (args may be empty). Arguments
// are read from the left: the first that fails, or -h/--help, decides; after the last one the
// required options, then --owned-voter's companions, then repeated options are checked.
std::variant<Options, CliExit> parse_ledgerd_command_line(std::span<const std::string> args);

// The same from main's arguments; on help or a failure it writes the text and ends the process
// with the status (0 or 2) before anything else happens.
Options parse_ledgerd_command_line_or_exit(int argc, const char* const* argv);

// The last component of the program's path, extension included ("ledgerd" when there is none).
std::string program_file_name(std::string_view argv0);
// "Usage: <program> [OPTIONS] --home <HOME> --genesis <GENESIS>"
std::string usage_line(std::string_view program);
std::string help_text(std::string_view program);

}  // namespace pb
