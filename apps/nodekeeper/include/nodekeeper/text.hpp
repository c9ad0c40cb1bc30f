#pragma once
// Text helpers of the node agent: lossy UTF-8, white-space trimming, decimal numbers and line
// splitting. The agent shares no code with the other programs, so it keeps its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodekeeper {

using u128 = unsigned __int128;

// Bytes to UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space removed at both ends (the input is UTF-8 text).
std::string_view trim_ws(std::string_view text);
std::string_view trim_ws_start(std::string_view text);
// Whether the code point starting at text[0] is white space; its length in *length.
bool starts_with_ws(std::string_view text, std::size_t* length);

// Decimal digits with an optional leading "+"; nothing else, not empty, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<u128> parse_u128(std::string_view text);
std::string u128_to_decimal(u128 value);

bool iequals_ascii(std::string_view a, std::string_view b);

// Lines ending at each line feed, a carriage return before the line feed dropped; a final line
// feed leaves no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// Fields separated by runs of Unicode white space.
std::vector<std::string_view> split_fields(std::string_view text);

}  // namespace nodekeeper
