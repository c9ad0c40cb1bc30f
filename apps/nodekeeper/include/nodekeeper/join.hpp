#pragma once
// The join flow: keys made with `voterd keygen`, the join request for the coordinator, the peers
// and genesis files added, checked and installed. Every step works from the data folder's files.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nodekeeper/config.hpp"

namespace nodekeeper {

// A JSON text to answer 200, or a short message to answer 400.
using JoinResult = std::expected<std::string, std::string>;

JoinResult join_prepare(const AgentConfig& config, std::string_view address, std::string_view network);
std::optional<std::string> join_request_text(const AgentConfig& config);
JoinResult join_put_file(const std::string& data_dir, const std::string& name, std::string_view body);
JoinResult join_fetch(const std::string& data_dir, const std::string& name, const std::string& url);
JoinResult join_start(const std::string& data_dir, std::string_view typed);

// `voterd keygen <key path>` from the bin folder: the public key it prints (64 hex digits of either
// case), or the message.
std::expected<std::string, std::string> run_keygen(const std::string& bin_dir, const std::string& key_path);

// The file's UTF-8 text trimmed; none when missing, unreadable, not UTF-8 or empty after trimming.
std::optional<std::string> read_trimmed(const std::string& path);

std::string sha256_hex(std::string_view bytes);

// The stored genesis bytes as is; with trailing ASCII white space replaced by one line feed; and
// with it removed.
std::array<std::string, 3> genesis_candidates(std::string_view stored);
std::optional<std::string> genesis_candidate_match(const std::array<std::string, 3>& candidates,
                                                   std::string_view typed);

// The first field of the first line whose third field is the key, when it is a u32.
std::optional<std::uint32_t> peers_voter_id(std::string_view peers, std::string_view key);

// Whether app_state.voters."<id>".payout is a string equal to the payout key.
bool genesis_pays_payout(std::string_view genesis, std::uint32_t id, std::string_view payout_key);

// For tests: the rename behind the install's three moves of key files (::rename when null).
void set_join_rename(int (*rename_fn)(const char*, const char*));

}  // namespace nodekeeper
