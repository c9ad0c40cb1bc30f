#include "nodekeeper/http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "nodekeeper/api.hpp"
#include "nodekeeper/dashboard.hpp"
#include "nodekeeper/text.hpp"

namespace nodekeeper {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_in_service{0};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// Receives up to `max` bytes into the buffer, waiting at most the per-read timeout and never past
// the deadline. >0 bytes received, 0 the peer closed, -1 an error or a timeout.
ssize_t receive(int fd, std::string& buffer, std::size_t max, Clock::time_point deadline,
                std::chrono::milliseconds read_timeout) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    struct pollfd p {
      fd, POLLIN, 0
    };
    int ready = ::poll(&p, 1, static_cast<int>(std::min(left, read_timeout).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    std::size_t old = buffer.size();
    buffer.resize(old + max);
    ssize_t n = ::recv(fd, buffer.data() + old, max, 0);
    buffer.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends the connection after an answer. Unread request bytes would make the close send a reset that
// can destroy the answer in the client's buffers, so what still arrives is read and dropped for a
// short, bounded while first.
void close_after_answer(int fd, bool unread_input) {
  ::shutdown(fd, SHUT_WR);
  if (unread_input) {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    std::size_t dropped = 0;
    char sink[16384];
    while (dropped < (8u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      struct pollfd p {
        fd, POLLIN, 0
      };
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

Response text_answer(const char* status, const char* body) { return {status, "text/plain", body}; }

// The Content-Length of the head: the first such line whose trimmed value is a decimal u64.
std::uint64_t content_length(std::span<const std::string> headers) {
  for (const auto& line : headers) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || !iequals_ascii(std::string_view(line).substr(0, colon), "content-length"))
      continue;
    if (auto n = parse_u64(trim_ws(std::string_view(line).substr(colon + 1)))) return *n;
  }
  return 0;
}

}  // namespace

std::optional<std::string> header_value(std::span<const std::string> lines, std::string_view name) {
  for (const auto& line : lines) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (iequals_ascii(std::string_view(line).substr(0, colon), name))
      return std::string(trim_ws(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

std::string query_param(std::string_view query, std::string_view name) {
  for (std::string_view item : split(query, "&")) {
    if (item.size() <= name.size() || !item.starts_with(name) || item[name.size()] != '=') continue;
    std::string_view value = item.substr(name.size() + 1);
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (c == '+') {
        bytes += ' ';
      } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
        bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
        i += 2;
      } else {
        bytes += c;
      }
    }
    return utf8_lossy(bytes);
  }
  return {};
}

std::optional<std::uint64_t> logs_count_param(std::string_view query) {
  for (std::string_view item : split(query, "&")) {
    if (!item.starts_with("n=")) continue;
    if (auto n = parse_u64(item.substr(2))) return n;
  }
  return std::nullopt;
}

std::string http_response_bytes(const Response& r) {
  std::string out = "HTTP/1.1 " + r.status;
  out += "\r\nContent-Type: " + r.content_type;
  out += "\r\nContent-Length: " + std::to_string(r.body.size());
  out +=
      "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: "
      "default-src 'self' 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'\r\nConnection: "
      "close\r\n\r\n";
  out += r.body;
  return out;
}

void http_connection(int fd, const AgentConfig& config, AgentState& state, const HttpLimits& limits) {
  struct timeval tv {};
  tv.tv_sec = limits.read_timeout.count() / 1000;
  tv.tv_usec = (limits.read_timeout.count() % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    ::close(fd);
    return;
  }
  auto deadline = Clock::now() + limits.request_deadline;
  auto answer = [&](const Response& response, bool unread_input) {
    (void)send_all(fd, http_response_bytes(response));
    close_after_answer(fd, unread_input);
  };

  // The head, bounded, before anything else.
  std::string buffer;
  std::size_t head_end = std::string::npos;
  while (true) {
    if (buffer.size() >= 4) head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (buffer.size() > limits.head_bytes)
      return answer(text_answer("431 Request Header Fields Too Large", "headers too large\n"), true);
    if (receive(fd, buffer, limits.read_bytes, deadline, limits.read_timeout) <= 0) {
      ::close(fd);
      return;
    }
  }

  std::string head = utf8_lossy(std::string_view(buffer).substr(0, head_end));
  std::vector<std::string> lines;
  for (auto line : split(head, "\r\n")) lines.emplace_back(line);
  std::span<const std::string> headers = std::span<const std::string>(lines).subspan(1);
  std::uint64_t length = content_length(headers);
  std::size_t body_start = head_end + 4;
  bool body_pending = buffer.size() - body_start < length;
  if (length > limits.body_bytes) return answer(text_answer("413 Payload Too Large", "body too large\n"), true);

  auto request_line = split(lines[0], " ");
  std::string method(request_line[0]);
  std::string target(request_line.size() > 1 ? request_line[1] : "");

  // Refusals come before the body is read, so no page of another origin can make the agent
  // buffer megabytes.
  std::string port = std::to_string(config.port);
  auto host = header_value(headers, "host");
  if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port))
    return answer(text_answer("403 Forbidden", "bad host\n"), body_pending);

  std::size_t question = target.find('?');
  std::string path = target.substr(0, question);
  std::string query = question == std::string::npos ? "" : target.substr(question + 1);

  if (path == "/") {
    if (method == "GET") return answer({"200 OK", "text/html; charset=utf-8", dashboard_page()}, body_pending);
    return answer(text_answer("404 Not Found", "not found\n"), body_pending);
  }
  if (!path.starts_with("/api/")) return answer(text_answer("404 Not Found", "not found\n"), body_pending);
  auto agent = header_value(headers, "x-zolt-agent");
  if (!agent || *agent != "1")
    return answer(text_answer("403 Forbidden", "missing X-ZOLT-Agent header\n"), body_pending);
  if (!api_route_known(method, path)) return answer(text_answer("405 Method Not Allowed", "no\n"), body_pending);

  while (buffer.size() - body_start < length) {
    ssize_t n = receive(fd, buffer, limits.read_bytes, deadline, limits.read_timeout);
    if (n < 0) {
      ::close(fd);
      return;
    }
    if (n == 0) break;
  }
  std::string body = utf8_lossy(std::string_view(buffer).substr(body_start));
  buffer.clear();
  buffer.shrink_to_fit();
  answer(api_answer(method, path, query, body, config, state), false);
}

void accept_loop(int listen_fd, const AgentConfig& config, AgentState& state, const HttpLimits& limits) {
  while (true) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINVAL) return;  // the listener was shut down
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (g_in_service.fetch_add(1) >= limits.max_connections) {
      g_in_service.fetch_sub(1);
      ::close(fd);
      continue;
    }
    try {
      std::thread([fd, &config, &state, limits] {
        http_connection(fd, config, state, limits);
        g_in_service.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      g_in_service.fetch_sub(1);
      ::close(fd);
    }
  }
}

int connections_in_service() { return g_in_service.load(); }

}  // namespace nodekeeper
