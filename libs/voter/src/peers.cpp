/*
 * Reads the voter list from text and resolves the voters' addresses. parse_peers takes one voter a
 * line and stops at the first bad one with its path and line number; read_peers_file hands a read
 * or parse failure to voter_fatal.
 */
#include "voter/peers.hpp"

#include <fmt/format.h>

#include "common/ed25519.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "text_fields.hpp"
#include "voter/decimal.hpp"

namespace pb {

Result<std::vector<PeerEntry>> parse_peers(std::string_view path, std::string_view text) {
  std::vector<PeerEntry> peers;
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank and comment lines are skipped, so that an error names the line as an
    // editor shows it.
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto fields = split_fields(line);
    if (fields.empty() || fields[0].front() == '#') continue;

    auto bad_line = [&] {
      return fail(fmt::format("{}:{}: expected `<id> <host:port> <public-key-hex>`", path, line_number));
    };
    if (fields.size() != 3) return bad_line();
    auto id = parse_decimal_u64(fields[0]);
    // Ids must run 0, 1, 2 in file order, so the third voter needs id 2; this rules out gaps and
    // repeats and makes the index in peers the id.
    if (!id || *id != peers.size()) return bad_line();
    auto key = hex32_any_case(fields[2]);
    if (!key || !ed25519_is_point(*key)) return bad_line();
    peers.push_back(PeerEntry{std::string(fields[1]), *key});
  }
  if (peers.size() < kMinVoters || peers.size() > kMaxVoters) return fail("need at least 4 voters");
  return peers;
}

std::vector<PeerEntry> read_peers_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) voter_fatal(fmt::format("reading {}: {}", path, text.error().text()));
  auto peers = parse_peers(path, *text);
  if (!peers) voter_fatal(peers.error().text());
  return std::move(*peers);
}

std::vector<IpAddress> voter_addresses(const std::vector<PeerEntry>& peers) {
  std::vector<IpAddress> out;
  for (const auto& peer : peers) {
    // A name that does not resolve is skipped and one name may give several addresses, so
    // positions in the result do not match voter ids.
    auto resolved = resolve_host_port(peer.address);
    if (!resolved) continue;
    for (const auto& a : *resolved) out.push_back(a.ip().unmapped());
  }
  return out;
}

}  // namespace pb
