#pragma once
// The routes of the local JSON API under "/api/" (after the Host and agent header checks).

#include <string>
#include <string_view>

#include "nodekeeper/config.hpp"
#include "nodekeeper/http.hpp"
#include "nodekeeper/state.hpp"

namespace nodekeeper {

// Whether the method and exact path name a route; others are answered 405.
bool api_route_known(std::string_view method, std::string_view path);

// Runs a known route. The body is the request body as text.
Response api_answer(std::string_view method, std::string_view path, std::string_view query, const std::string& body,
                    const AgentConfig& config, AgentState& state);

}  // namespace nodekeeper
