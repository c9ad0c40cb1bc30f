#include "ledgerd/main/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/utf8.hpp"

namespace pb {
namespace {

constexpr std::array<CliOption, 12> kOptions{{
    {"--home", "HOME", OptionValue::Path, false, "", "Directory holding this voter's bank database and signing mark"},
    {"--genesis", "GENESIS", OptionValue::Path, false, "",
     "The exact genesis file also supplied to the voting process"},
    {"--inspect-snapshot", "", OptionValue::Flag, false, "",
     "Check a standalone private-bank backup against this genesis and print its committed head"},
    {"--dump-accounts", "", OptionValue::Flag, false, "",
     "Print every account, the supply and the head as JSON, read-only (to compare banks)"},
    {"--owned-voter", "OWNED_VOTER", OptionValue::Voter, false, "",
     "This voter's id on the owned agreement engine (required to run the bank)"},
    {"--owned-peers", "OWNED_PEERS", OptionValue::Path, false, "",
     "Owned engine: the peers file (`<id> <host:port> <public-key-hex>` per line)"},
    {"--owned-key", "OWNED_KEY", OptionValue::Path, false, "", "Owned engine: this voter's agreement key file"},
    {"--owned-timeout-ms", "OWNED_TIMEOUT_MS", OptionValue::Milliseconds, false, "2000",
     "Owned engine: rule 5's timer in milliseconds"},
    {"--owned-rpc", "OWNED_RPC", OptionValue::Text, false, "",
     "Owned engine: serve the JSON-RPC calls wallets and tools use (`status`, `abci_query`, `broadcast_tx_sync`, "
     "...) on this address, e.g. 127.0.0.1:26657"},
    {"--owned-allow", "OWNED_ALLOW", OptionValue::IpAddress, true, "",
     "Owned engine: another address that may connect to the voter port, such as a gateway on another host "
     "(repeatable). Voters' own addresses and loopback always may"},
    {"--owned-gather-ms", "OWNED_GATHER_MS", OptionValue::Milliseconds, false, "50",
     "Owned engine: how long a submitted transaction waits for others before a block carries it, so transactions "
     "sent together share a block"},
    {"--owned-idle-ms", "OWNED_IDLE_MS", OptionValue::Milliseconds, false, "1000",
     "Owned engine: how long an idle leader waits before an empty block"},
}};

enum Index : size_t {
  kHome,
  kGenesis,
  kInspectSnapshot,
  kDumpAccounts,
  kOwnedVoter,
  kOwnedPeers,
  kOwnedKey,
  kOwnedTimeoutMs,
  kOwnedRpc,
  kOwnedAllow,
  kOwnedGatherMs,
  kOwnedIdleMs,
};

// How an option is written in messages: with its value name when it takes a value.
std::string display(const CliOption& o) {
  if (o.value_name.empty()) return std::string(o.name);
  return fmt::format("{} <{}>", o.name, o.value_name);
}

// Integer texts follow the usual rules of a decimal parser: one optional sign, then digits read
// from the left, the first bad digit or the first overflow deciding the reason.
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

struct IntParse {
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  std::string_view error;  // empty on success
};

IntParse parse_u64_text(std::string_view text) {
  if (text.empty()) return {0, 0, kEmpty};
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return {0, 0, kInvalidDigit};
  }
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {0, 0, kInvalidDigit};
    uint64_t d = uint64_t(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return {0, 0, kTooLarge};
    v = v * 10 + d;
  }
  return {0, v, {}};
}

IntParse parse_i64_text(std::string_view text) {
  if (text.empty()) return {0, 0, kEmpty};
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return {0, 0, kInvalidDigit};
  }
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {0, 0, kInvalidDigit};
    int64_t d = c - '0';
    if (negative) {
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return {0, 0, kTooSmall};
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return {0, 0, kTooLarge};
      v = v * 10 + d;
    }
  }
  return {v, 0, {}};
}

// Jaro similarity of two texts, 0 to 1; close misspellings of an option score above 0.7.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > window ? i - window : 0;
    size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (b_hit[j] || a[i] != b[j]) continue;
      a_hit[i] = b_hit[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0, j = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = double(matches);
  return (m / double(a.size()) + m / double(b.size()) + (m - double(transpositions / 2)) / m) / 3.0;
}

// The declared long option closest to a misspelled one, if any is close enough.
std::optional<std::string> similar_option(std::string_view name_without_dashes) {
  std::optional<std::string> best;
  double best_score = 0.7;
  auto consider = [&](std::string_view candidate) {
    double score = jaro(name_without_dashes, candidate.substr(2));
    if (score > best_score || (best && score == best_score)) {
      best_score = score;
      best = std::string(candidate);
    }
  };
  for (const auto& o : kOptions) consider(o.name);
  consider("--help");
  return best;
}

class Parser {
 public:
  explicit Parser(std::span<const std::string> args)
      : args_(args), program_(program_file_name(args.empty() ? std::string_view{} : std::string_view(args[0]))) {}

  std::variant<Options, CliExit> run() {
    std::optional<size_t> pending;  // an option still waiting for its value
    bool only_words = false;        // after "--"
    for (size_t i = 1; i < args_.size(); ++i) {
      std::string_view arg = args_[i];
      if (only_words) return unexpected(arg);
      if (arg == "--") {
        if (pending) return value_required(*pending);
        only_words = true;
        continue;
      }
      if (arg.starts_with("--")) {
        std::string_view body = arg.substr(2);
        size_t eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        std::optional<std::string_view> joined;
        if (eq != std::string_view::npos) joined = body.substr(eq + 1);
        if (name == "help") {
          if (pending) return value_required(*pending);
          if (joined) return unexpected_value(*joined, "--help");
          return help();
        }
        auto index = find(name);
        if (!index) return unexpected_option(name);
        if (pending) return value_required(*pending);
        const CliOption& o = kOptions[*index];
        if (o.value == OptionValue::Flag) {
          if (joined) return unexpected_value(*joined, o.name);
          if (auto e = take(*index, "")) return *e;
        } else if (joined) {
          if (auto e = take(*index, *joined)) return *e;
        } else {
          pending = *index;
        }
        continue;
      }
      if (arg.starts_with("-")) {
        // Short options, clustered or not: -h is the only one declared, and it acts at once. A lone
        // "-" and a negative number are options too, never a value.
        if (arg.size() < 2 || arg[1] != 'h') return unexpected(arg.size() < 2 ? arg : arg.substr(0, 2));
        if (pending) return value_required(*pending);
        return help();
      }
      if (!pending) return unexpected(arg);
      size_t index = *pending;
      pending.reset();
      if (auto e = take(index, arg)) return *e;
    }
    if (pending) return value_required(*pending);
    return finish();
  }

 private:
  static std::optional<size_t> find(std::string_view name) {
    for (size_t i = 0; i < kOptions.size(); ++i)
      if (kOptions[i].name.substr(2) == name) return i;
    return std::nullopt;
  }

  // Checks one occurrence's value and stores it; the failure when it does not pass.
  std::optional<CliExit> take(size_t index, std::string_view value) {
    const CliOption& o = kOptions[index];
    ++seen_[index];
    if (seen_[index] == 2 && !o.repeatable && !first_repeated_) first_repeated_ = index;
    if (o.value != OptionValue::Flag && o.value != OptionValue::Path && !is_valid_utf8(value))
      return failure("invalid UTF-8 was detected");
    auto invalid = [&](std::string_view reason) {
      return failure(fmt::format("invalid value '{}' for '{}': {}", utf8_lossy(value), display(o), reason));
    };
    switch (o.value) {
      case OptionValue::Flag:
        (index == kInspectSnapshot ? options_.inspect_snapshot : options_.dump_accounts) = true;
        return std::nullopt;
      case OptionValue::Path: {
        if (value.empty()) return value_required(index);
        std::string v(value);
        if (index == kHome)
          options_.home = std::move(v);
        else if (index == kGenesis)
          options_.genesis = std::move(v);
        else if (index == kOwnedPeers)
          options_.owned_peers = std::move(v);
        else
          options_.owned_key = std::move(v);
        return std::nullopt;
      }
      case OptionValue::Voter: {
        IntParse p = parse_i64_text(value);
        if (!p.error.empty()) return invalid(p.error);
        if (p.signed_value < 0 || p.signed_value > 65535)
          return invalid(fmt::format("{} is not in 0..=65535", p.signed_value));
        options_.owned_voter = static_cast<uint16_t>(p.signed_value);
        return std::nullopt;
      }
      case OptionValue::Milliseconds: {
        IntParse p = parse_u64_text(value);
        if (!p.error.empty()) return invalid(p.error);
        if (index == kOwnedTimeoutMs)
          options_.owned_timeout_ms = p.unsigned_value;
        else if (index == kOwnedGatherMs)
          options_.owned_gather_ms = p.unsigned_value;
        else
          options_.owned_idle_ms = p.unsigned_value;
        return std::nullopt;
      }
      case OptionValue::Text: options_.owned_rpc = std::string(value); return std::nullopt;
      case OptionValue::IpAddress: {
        auto ip = parse_ip_address(value);
        if (!ip) return invalid("invalid IP address syntax");
        options_.owned_allow.push_back(*ip);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::variant<Options, CliExit> finish() {
    std::vector<size_t> missing;
    if (!seen_[kHome]) missing.push_back(kHome);
    if (!seen_[kGenesis]) missing.push_back(kGenesis);
    if (seen_[kOwnedVoter]) {
      if (!seen_[kOwnedPeers]) missing.push_back(kOwnedPeers);
      if (!seen_[kOwnedKey]) missing.push_back(kOwnedKey);
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (size_t m : missing) message += "\n  " + display(kOptions[m]);
      return failure(message);
    }
    if (first_repeated_)
      return failure(
          fmt::format("the argument '{}' cannot be used multiple times", display(kOptions[*first_repeated_])));
    return std::move(options_);
  }

  CliExit help() const { return CliExit{0, help_text(program_), ""}; }

  CliExit failure(std::string_view message, std::string_view extra = {}) const {
    return CliExit{2, "",
                   fmt::format("error: {}\n{}\n{}\n\nFor more information, try '--help'.\n", message, extra,
                               usage_line(program_))};
  }

  CliExit unexpected(std::string_view arg) const {
    return failure(fmt::format("unexpected argument '{}' found", utf8_lossy(arg)));
  }

  CliExit unexpected_option(std::string_view name) const {
    std::string text = utf8_lossy(name);
    auto tip = similar_option(text);
    std::string message = fmt::format("unexpected argument '--{}' found", text);
    if (!tip) return failure(message);
    return failure(message, fmt::format("\n  tip: a similar argument exists: '{}'\n", *tip));
  }

  CliExit unexpected_value(std::string_view value, std::string_view option) const {
    return failure(
        fmt::format("unexpected value '{}' for '{}' found; no more were expected", utf8_lossy(value), option));
  }

  CliExit value_required(size_t index) const {
    return failure(fmt::format("a value is required for '{}' but none was supplied", display(kOptions[index])));
  }

  std::span<const std::string> args_;
  std::string program_;
  Options options_;
  std::array<size_t, kOptions.size()> seen_{};
  std::optional<size_t> first_repeated_;
};

}  // namespace

std::span<const CliOption> build_cli() { return kOptions; }

std::string program_file_name(std::string_view argv0) {
  size_t slash = argv0.rfind('/');
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (name.empty()) return "ledgerd";
  return utf8_lossy(name);
}

std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS] --home <HOME> --genesis <GENESIS>", program);
}

namespace {

// Words of text on lines of at most 100 columns, each line indented by ten blanks.
std::string wrapped(std::string_view text) {
  constexpr size_t kIndent = 10, kWidth = 100;
  std::string out(kIndent, ' ');
  size_t column = kIndent;
  bool first = true;
  while (!text.empty()) {
    size_t blank = text.find(' ');
    std::string_view word = text.substr(0, blank);
    text = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
    if (!first && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(kIndent, ' ');
      column = kIndent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

}  // namespace

std::string help_text(std::string_view program) {
  // Help texts are long, so each stands below its option.
  std::string out = usage_line(program) + "\n\nOptions:\n";
  for (const auto& o : kOptions) {
    std::string text(o.help);
    if (!o.default_text.empty()) text += fmt::format(" [default: {}]", o.default_text);
    out += fmt::format("      {}\n{}\n\n", display(o), wrapped(text));
  }
  out += "  -h, --help\n          Print help\n";
  return out;
}

std::variant<Options, CliExit> parse_ledgerd_command_line(std::span<const std::string> args) {
  return Parser(args).run();
}

Options parse_ledgerd_command_line_or_exit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(std::max(argc, 0)));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_ledgerd_command_line(args);
  if (auto* options = std::get_if<Options>(&parsed)) return std::move(*options);
  const auto& exit = std::get<CliExit>(parsed);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

}  // namespace pb
