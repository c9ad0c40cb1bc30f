#pragma once
// The agent's own JSON writing and key finding. Its answers are written by hand (compact, keys in a
// fixed order); the JSON of other programs is never fully parsed, only searched for one key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nodekeeper/text.hpp"

namespace nodekeeper {

// Escapes a quotation mark, a backslash and a line feed; every other character below U+0020 becomes
// one space. Adds no quotation marks.
std::string json_escape(std::string_view text);

// A quoted, escaped string, or the bare word null.
std::string json_string_or_null(const std::optional<std::string>& text);

// The number after the LAST `"key":` (white space skipped); absent without digits or on overflow.
std::optional<std::uint64_t> json_number_field(std::string_view text, std::string_view key);

// The text after the FIRST `"key":"` up to the next quotation mark (or the end); escapes are not
// interpreted.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

// Base units as coins: "1.5" for 1,500,000,000, "0.000000001" for 1, "12" for 12,000,000,000.
std::string format_amount(u128 units);

// {"error":"<escaped message>"}
std::string json_error(std::string_view message);

}  // namespace nodekeeper
