#pragma once
// The updater: the network height and the payout balance from the network gateway every tick, and
// at its first tick and every 1440th a release check of signed new versions.

#include <cstdint>
#include <optional>
#include <string>

#include "nodekeeper/config.hpp"
#include "nodekeeper/state.hpp"

namespace nodekeeper {

// The platform part of release package names: "zolt-node-<version>-linux-x86_64.tar.gz".
inline constexpr const char* kPackageSuffix = "-linux-x86_64.tar.gz";

// GET of the URL through curl (found through PATH): at most 5 seconds, 4 MiB (counted here too,
// since curl lets chunked replies past its own limit), https or http, no URL globbing. The body as
// text, or none on any failure.
std::optional<std::string> curl_get(const std::string& url);

// The text after "version " on the first such line of BUILD-INFO in the bin folder's parent,
// trimmed (possibly empty); none without the file or such a line.
std::optional<std::string> build_info_version(const std::string& bin_dir);

// The version of the first package of this platform that a release list names.
std::optional<std::string> listed_package_version(std::string_view release_list);

// Downloads the release list and its signature, has ssh-keygen verify them against the signers
// file (identity and namespace "zolt-release"), and answers the notice when the listed version
// differs from the installed one. None in every other case, and nothing is downloaded without a
// signers file.
std::optional<std::string> release_check(const AgentConfig& config);

// The balance of this node's payout account from the gateway, when the node has joined.
std::optional<u128> payout_balance(const AgentConfig& config);

// One tick of the updater (without its sleep); the tick counter decides the release check.
void updater_tick(const AgentConfig& config, AgentState& state, std::uint64_t tick);

// Ticks 15 seconds apart, for ever.
[[noreturn]] void updater_loop(const AgentConfig& config, AgentState& state);

}  // namespace nodekeeper
