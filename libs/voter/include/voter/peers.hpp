#pragma once
// The peers file: one line "<id> <host:port> <public-key-hex>" per voter, in id order, with "#"
// comments and blank lines. Its exact bytes matter beyond its meaning (the stand-alone voter's
// chain id is their SHA-256), so it is only ever read, never rewritten.

#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/encoding.hpp"
#include "common/ip_address.hpp"
#include "common/result.hpp"

namespace pb {

// One voter; its id is its position in the list.
struct PeerEntry {
  std::string address;  // the second field exactly as written; resolved at each use
  Key32 public_key{};   // checked to be an Ed25519 curve point
  bool operator==(const PeerEntry&) const = default;
};

inline constexpr size_t kMinVoters = 4;
inline constexpr size_t kMaxVoters = 65535;

// The entries of a peers file's text, or the first failure with its exact message:
// "{path}:{line}: expected `<id> <host:port> <public-key-hex>`" or "need at least 4 voters".
// path only names the file in messages.
Result<std::vector<PeerEntry>> parse_peers(std::string_view path, std::string_view text);

// Reads and parses the file; every failure ends the process through voter_fatal, a read failure
// (missing, unreadable, not UTF-8) with "reading {path}: {error}".
std::vector<PeerEntry> read_peers_file(const std::string& path);

// The IP addresses of all voters for admission: each entry's address resolved (names through the
// system resolver), IPv4-mapped addresses as IPv4, in entry order then resolver order, duplicates
// kept. An address that does not resolve contributes nothing, silently.
std::vector<IpAddress> voter_addresses(const std::vector<PeerEntry>& peers);

// 64 lower-case hex digits.
inline std::string hex32(const Hash32& bytes) { return to_hex(bytes); }

}  // namespace pb
