#pragma once
// nodekeeper's entry point and its loopback listener.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace nodekeeper {

// A TCP listener on 127.0.0.1:port (0 picks a free port), close-on-exec, backlog 128. The error is
// the system's error text.
std::expected<int, std::string> listen_loopback(std::uint16_t port);

// The port a listening socket is bound to.
std::uint16_t bound_port(int listen_fd);

// Runs `nodekeeper serve ...` (the arguments after the program name); returns only on a start-up
// failure, with the exit status.
int nodekeeper_main(const std::vector<std::string>& args);

}  // namespace nodekeeper
