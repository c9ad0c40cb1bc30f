#include "ledgerd/main/error_report.hpp"

namespace pb {

std::string error_debug_form(const Error& error) {
  // Contexts are kept innermost first and the root message is the innermost of all.
  const auto& contexts = error.contexts();
  if (contexts.empty()) return error.message();
  std::string out = contexts.back();
  out += "\n\nCaused by:";
  for (size_t i = contexts.size() - 1; i-- > 0;) {
    out += "\n    ";
    out += contexts[i];
  }
  out += "\n    ";
  out += error.message();
  return out;
}

std::string error_report(const Error& error) { return "Error: " + error_debug_form(error) + "\n"; }

}  // namespace pb
