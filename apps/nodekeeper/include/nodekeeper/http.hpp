#pragma once
// The dashboard's HTTP server: one request per connection, checked (Host, agent header) before any
// body is read, routed, answered and closed. Its rules are the agent's own (the first parsable
// Content-Length counts, bodies up to 4 MiB) and are kept apart from the ledger's server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nodekeeper/config.hpp"
#include "nodekeeper/state.hpp"

namespace nodekeeper {

struct HttpLimits {
  std::size_t head_bytes = 16384;  // before the blank line is found
  std::size_t body_bytes = 4194304;
  std::size_t read_bytes = 16384;                                            // per receive
  std::chrono::milliseconds read_timeout = std::chrono::milliseconds(5000);  // per receive
  // The whole request must arrive within this time, however it trickles in.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(30);
  // Connections served at once; those beyond are closed at once.
  int max_connections = 64;
};

struct Response {
  std::string status;
  std::string content_type;
  std::string body;
};

// The trimmed value after the first ":" of the first line whose name (not trimmed) equals `name`
// ignoring ASCII case; lines without ":" are skipped.
std::optional<std::string> header_value(std::span<const std::string> lines, std::string_view name);

// The first "&"-separated item that begins with name + "=", decoded ("+" is a space, "%XX" a
// byte, anything else as it stands, invalid UTF-8 replaced); empty when there is none.
std::string query_param(std::string_view query, std::string_view name);

// The first "n=" item whose value is a decimal u64; items that do not parse are passed over.
std::optional<std::uint64_t> logs_count_param(std::string_view query);

// The response as written on the wire: status line, the four fixed headers, then the body.
std::string http_response_bytes(const Response& response);

// Serves one request on an accepted connection and closes it.
void http_connection(int fd, const AgentConfig& config, AgentState& state, const HttpLimits& limits = {});

// Accepts connections on a listening socket until it is shut down (accept then fails with EINVAL),
// one detached thread per connection. A failed accept is passed over.
void accept_loop(int listen_fd, const AgentConfig& config, AgentState& state, const HttpLimits& limits = {});

// The number of connections being served now (for tests).
int connections_in_service();

}  // namespace nodekeeper
