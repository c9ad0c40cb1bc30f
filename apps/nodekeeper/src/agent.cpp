#include "nodekeeper/agent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "nodekeeper/config.hpp"
#include "nodekeeper/http.hpp"
#include "nodekeeper/state.hpp"
#include "nodekeeper/supervisor.hpp"
#include "nodekeeper/updater.hpp"

namespace nodekeeper {
namespace {

void print_line(std::FILE* stream, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::expected<int, std::string> listen_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Lets a restarted agent take its port back while old connections linger in TIME_WAIT; a port
  // another program listens on is still refused.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(err)));
  }
  return fd;
}

std::uint16_t bound_port(int listen_fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return ntohs(addr.sin_port);
}

int nodekeeper_main(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args, read_environment());
  if (!parsed) {
    print_line(stderr, "nodekeeper: " + parsed.error());
    return 2;
  }
  // Answers to closed connections must fail as errors, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);

  auto listener = listen_loopback(parsed->port);
  if (!listener) {
    print_line(stderr,
               "nodekeeper: cannot listen on 127.0.0.1:" + std::to_string(parsed->port) + ": " + listener.error());
    return 1;
  }
  // With port 0 the system picks one; the page and the Host check use the port really bound.
  if (parsed->port == 0) parsed->port = bound_port(*listener);

  static const AgentConfig config = *parsed;
  static AgentState state;
  print_line(stdout, std::string("nodekeeper ") + kAgentVersion + ": dashboard at http://127.0.0.1:" +
                         std::to_string(config.port) + "/ (data " + config.data_dir + ")");

  try {
    if (config.supervise) std::thread([] { supervisor_loop(config, state); }).detach();
    std::thread([] { updater_loop(config, state); }).detach();
  } catch (const std::system_error& e) {
    print_line(stderr, std::string("nodekeeper: cannot start a thread: ") + e.what());
    std::_Exit(1);
  }
  accept_loop(*listener, config, state);
  return 1;
}

}  // namespace nodekeeper
