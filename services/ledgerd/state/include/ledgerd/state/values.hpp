#pragma once
// The textual value forms of the ledger: amounts as canonical decimal text and public ids as 64
// lower-case hex digits, with the exact messages their readers give.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb {

using uint128 = unsigned __int128;

// The integer reader's rules: one optional leading "+", then decimal digits only. Messages:
// "cannot parse integer from empty string", "invalid digit found in string" (a lone sign, a "-",
// a space, any other character) and "number too large to fit in target type". Leading zeros pass.
Result<uint64_t> parse_u64_decimal(std::string_view text);
Result<uint16_t> parse_u16_decimal(std::string_view text);
Result<uint128> parse_u128_decimal(std::string_view text);

// The lenient reader the built-in programs use for amounts they stored themselves: the integer
// reader's rules exactly (a "+" and leading zeros pass). Its failures mean a damaged database, so
// callers report them as internal errors.
inline Result<uint64_t> parse_amount_text(std::string_view text) { return parse_u64_decimal(text); }

// Canonical decimal text (no sign, no leading zeros, "0" for zero).
std::string decimal_text(uint64_t v);
std::string decimal_text(uint128 v);

// A u64 amount in canonical decimal only: the integer reader's messages, then "invalid base units"
// for any text that is not exactly the canonical form of its value ("+5", "007", "00").
Result<uint64_t> parse_base_units(std::string_view text);
// The same for the u128 chain totals, with "invalid total".
Result<uint128> parse_total(std::string_view text);

// Exactly 64 lower-case hex digits. Messages in order of the checks: "Odd number of digits",
// "Invalid character 'g' at position 3", "expected lowercase public identifier",
// "expected 32 bytes".
Result<Key32> parse_public_id(std::string_view text);

// Hex of either case to bytes, with the same decoder messages as parse_public_id.
Result<Bytes> decode_hex_text(std::string_view text);

}  // namespace pb
