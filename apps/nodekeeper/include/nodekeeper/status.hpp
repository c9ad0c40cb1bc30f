#pragma once
// The node's summary for the dashboard (GET /api/status) and its log text (GET /api/logs). Nothing
// is kept in memory: every call reads the data folder afresh.

#include <cstddef>
#include <string>

#include "nodekeeper/config.hpp"
#include "nodekeeper/state.hpp"

namespace nodekeeper {

// The StatusReply: one compact JSON object with twelve keys in a fixed order. May write
// "agent-baseline" the first time a balance is known.
std::string status_json(const AgentConfig& config, AgentState& state);

// The last n lines of the node's output log, then the last n of its error log (each prefixed
// "[stderr] "), each ending in a line feed; "No node set up yet.\n" before the node has joined.
std::string logs_text(const std::string& data_dir, std::size_t n);

}  // namespace nodekeeper
