// Bounded fuzz run of the agent's readers: one request on a socket pair through the whole server
// (head, checks, routes), and the text readers the join flow and the updater use. Nothing may
// crash; every answer is a well-formed status line or none; every text produced is UTF-8.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "nodekeeper/http.hpp"
#include "nodekeeper/join.hpp"
#include "nodekeeper/json.hpp"
#include "nodekeeper/text.hpp"

namespace nodekeeper {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void check(bool condition) {
  if (!condition) std::abort();
}

const AgentConfig& config() {
  static const AgentConfig c = [] {
    AgentConfig c;
    std::string dir =
        (std::filesystem::temp_directory_path() / ("nodekeeper-fuzz-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    // Removed at exit through a copy that outlives the static config.
    static const std::string* removed_at_exit = new std::string(dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*removed_at_exit, ec);
    });
    c.data_dir = dir;
    c.bin_dir = dir + "/no-bin";  // keygen cannot start: nothing is run
    c.port = 7878;
    c.supervise = false;
    return c;
  }();
  return c;
}

void serve_one(std::string_view request) {
  // Downloads would leave the machine: those routes are not fuzzed here.
  if (request.find("fetch") != std::string_view::npos) return;
  int pair[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  check(::send(pair[0], request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()));
  ::shutdown(pair[0], SHUT_WR);
  static AgentState state;
  HttpLimits limits;
  limits.read_timeout = std::chrono::milliseconds(200);
  limits.request_deadline = std::chrono::milliseconds(500);
  http_connection(pair[1], config(), state, limits);
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(pair[0], buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pair[0]);
  check(answer.empty() || answer.starts_with("HTTP/1.1 "));
}

void read_texts(std::string_view text) {
  std::string lossy = utf8_lossy(text);
  check(is_valid_utf8(lossy));
  check(is_valid_utf8(trim_ws(lossy)));
  for (auto field : split_fields(lossy)) check(!field.empty() && is_valid_utf8(field));
  check(is_valid_utf8(query_param(lossy, "a")));
  (void)logs_count_param(lossy);
  (void)json_number_field(lossy, "height");
  (void)json_string_field(lossy, "balance");
  (void)genesis_pays_payout(lossy, 3, "pk");
  (void)peers_voter_id(lossy, "k");
  auto candidates = genesis_candidates(text);
  check(candidates[2].size() <= candidates[0].size() && candidates[1] == candidates[2] + "\n");
}

}  // namespace
}  // namespace nodekeeper

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  using nodekeeper::bytes;
  out->push_back(bytes("\x01GET /api/logs?n=5 HTTP/1.1\r\nHost: 127.0.0.1:7878\r\nX-ZOLT-Agent: 1\r\n\r\n"));
  out->push_back(
      bytes("\x01POST /api/join/peers HTTP/1.1\r\nHost: localhost:7878\r\nX-ZOLT-Agent:1\r\n"
            "Content-Length: 5\r\n\r\n0 a k"));
  out->push_back(
      bytes("\x01POST /api/join/start?sha256=AB HTTP/1.1\r\nhost: 127.0.0.1:7878\r\nx-zolt-agent: 1\r\n\r\n"));
  out->push_back(bytes("\x01GET / HTTP/1.1\r\nHost: 127.0.0.1:7878\r\n\r\n"));
  out->push_back(
      bytes(R"(\x00{"app_state":{"voters":{"3":{"payout":"pk"}}},"height": 12,"balance":"5"} a=%41+b&n=+3)"));
  out->push_back(
      bytes("\x00"
            "3 host:1 k\n# c\n\xC3\xA9\xE2\x80\xA8 x \xF0\x9F\x98"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    nodekeeper::serve_one(input);
  } else {
    nodekeeper::read_texts(input);
  }
  return 0;
}
