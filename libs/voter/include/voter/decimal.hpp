#pragma once
// The voter's one rule for unsigned decimal numbers in files and on the command line: an optional
// leading "+", then one or more ASCII digits (leading zeros allowed), and a value within range.
// Anything else (empty, a lone sign, "-", spaces, other characters, overflow) is refused.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pb {

std::optional<uint64_t> parse_decimal_u64(std::string_view text);
std::optional<uint16_t> parse_decimal_u16(std::string_view text);

}  // namespace pb
