/*
 * Picks one of three commands by first word and argument count, then converts the numbers before
 * building the result. Paths and the address pass through unexamined.
 */
#include "voterd/command_line.hpp"

#include "voter/decimal.hpp"

namespace pb {

std::optional<uint64_t> parse_ms_arg(std::optional<std::string_view> arg, uint64_t default_value) {
  if (!arg) return default_value;
  return parse_decimal_u64(*arg);
}

Result<VoterdCommand> parse_command_line(std::span<const std::string> args) {
  const size_t n = args.size();
  if (n == 2 && args[0] == "keygen") return KeygenCommand{args[1]};
  // Guards the args[0] reads below, which would be out of range for an empty list.
  if (n < 2) return fail(std::string(kVoterdUsage));

  if (args[0] == "check-final" && (n == 3 || n == 4)) {
    auto height = parse_decimal_u64(args[2]);
    if (!height) return fail("height must be a number");
    CheckFinalCommand c{args[1], *height, std::nullopt};
    if (n == 4) c.genesis_path = args[3];
    return c;
  }

  if (args[0] == "run" && n >= 5 && n <= 7) {
    auto id = parse_decimal_u16(args[1]);
    if (!id) return fail("id must be a number");
    // With six arguments arg(5) is the timeout and arg(6) is absent, so the idle wait takes its
    // default of 0.
    auto arg = [&](size_t i) -> std::optional<std::string_view> {
      if (i < n) return args[i];
      return std::nullopt;
    };
    auto timeout = parse_ms_arg(arg(5), kDefaultTimeoutMs);
    if (!timeout) return fail("timeout must be milliseconds");
    auto idle = parse_ms_arg(arg(6), kDefaultIdleMs);
    if (!idle) return fail("idle wait must be milliseconds");
    return RunCommand{*id, args[2], args[3], args[4], *timeout, *idle};
  }

  // A known word with a wrong count also ends here.
  return fail(std::string(kVoterdUsage));
}

}  // namespace pb
