#pragma once
// The dashboard: one self-contained HTML page with its style sheet and script inline.

#include <string>

namespace nodekeeper {

// The same text for every GET of "/".
const std::string& dashboard_page();

}  // namespace nodekeeper
