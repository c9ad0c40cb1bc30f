/*
 * Writes and reads small pieces of JSON by plain string handling, without building a tree. The
 * readers search for a quoted name followed directly by a colon, at any nesting depth, so they
 * suit compact text of known shape.
 */
#include "nodekeeper/json.hpp"

namespace nodekeeper {

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Other control characters become a space, so a tab is not recoverable.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_string_or_null(const std::optional<std::string>& text) {
  if (!text) return "null";
  return "\"" + json_escape(*text) + "\"";
}

// Takes the last occurrence of the name. Reading stops at the first non-digit: 12.5 gives 12, and
// -3 gives nullopt.
std::optional<std::uint64_t> json_number_field(std::string_view text, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":";
  std::size_t at = text.rfind(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_ws_start(text.substr(at + needle.size()));
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  return parse_u64(rest.substr(0, digits));
}

// Takes the first occurrence and ends at the next quote, without undoing escapes.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":\"";
  std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + needle.size());
  return std::string(rest.substr(0, rest.find('"')));
}

std::string format_amount(u128 units) {
  constexpr u128 kUnitsPerCoin = 1'000'000'000;
  std::string whole = u128_to_decimal(units / kUnitsPerCoin);
  auto fraction = static_cast<std::uint64_t>(units % kUnitsPerCoin);
  if (fraction == 0) return whole;
  std::string digits = std::to_string(fraction);
  // Restores leading zeros: 1000000050 units leave 50, padded to 000000050, giving "1.00000005".
  digits.insert(0, 9 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return whole + "." + digits;
}

std::string json_error(std::string_view message) { return "{\"error\":\"" + json_escape(message) + "\"}"; }

}  // namespace nodekeeper
