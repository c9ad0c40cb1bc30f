#include "nodekeeper/api.hpp"

#include <algorithm>

#include "nodekeeper/join.hpp"
#include "nodekeeper/json.hpp"
#include "nodekeeper/status.hpp"
#include "nodekeeper/supervisor.hpp"

namespace nodekeeper {
namespace {

struct Route {
  std::string_view method;
  std::string_view path;
};

constexpr Route kRoutes[] = {
    {"GET", "/api/status"},      {"GET", "/api/logs"},          {"GET", "/api/join/request"},
    {"POST", "/api/start"},      {"POST", "/api/stop"},         {"POST", "/api/join/prepare"},
    {"POST", "/api/join/peers"}, {"POST", "/api/join/genesis"}, {"POST", "/api/join/fetch"},
    {"POST", "/api/join/start"},
};

constexpr std::uint64_t kDefaultLogLines = 200;
constexpr std::uint64_t kMaxLogLines = 1000;

Response json_ok(std::string body) { return {"200 OK", "application/json", std::move(body)}; }

// A join operation's text is answered as it stands, its message as {"error":...}.
Response json_reply(const JoinResult& result) {
  if (result) return json_ok(*result);
  return {"400 Bad Request", "application/json", json_error(result.error())};
}

Response set_desired(const AgentConfig& config, Desired desired) {
  if (auto written = write_desired(config.data_dir, desired); !written)
    return {"500 Internal Server Error", "application/json",
            json_error("cannot save the desired state: " + written.error())};
  return json_ok("{\"ok\":true}");
}

}  // namespace

bool api_route_known(std::string_view method, std::string_view path) {
  return std::any_of(std::begin(kRoutes), std::end(kRoutes),
                     [&](const Route& r) { return r.method == method && r.path == path; });
}

Response api_answer(std::string_view method, std::string_view path, std::string_view query, const std::string& body,
                    const AgentConfig& config, AgentState& state) {
  (void)method;
  if (path == "/api/status") return json_ok(status_json(config, state));
  if (path == "/api/logs") {
    std::uint64_t n = std::min(logs_count_param(query).value_or(kDefaultLogLines), kMaxLogLines);
    return {"200 OK", "text/plain; charset=utf-8", logs_text(config.data_dir, n)};
  }
  if (path == "/api/start") return set_desired(config, Desired::run);
  if (path == "/api/stop") return set_desired(config, Desired::stop);
  if (path == "/api/join/request") {
    if (auto request = join_request_text(config)) return json_ok(*request);
    return {"404 Not Found", "application/json", "{\"error\":\"no join request yet\"}"};
  }
  if (path == "/api/join/prepare")
    return json_reply(join_prepare(config, query_param(query, "address"), query_param(query, "network")));
  if (path == "/api/join/peers") return json_reply(join_put_file(config.data_dir, "peers", body));
  if (path == "/api/join/genesis") return json_reply(join_put_file(config.data_dir, "genesis.json", body));
  if (path == "/api/join/fetch") {
    std::string name = query_param(query, "kind") == "peers" ? "peers" : "genesis.json";
    return json_reply(join_fetch(config.data_dir, name, query_param(query, "url")));
  }
  return json_reply(join_start(config.data_dir, query_param(query, "sha256")));
}

}  // namespace nodekeeper
