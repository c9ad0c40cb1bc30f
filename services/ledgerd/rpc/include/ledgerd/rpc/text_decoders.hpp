#pragma once
// The decoders of JSON-RPC parameters whose failure texts reach the client as they stand: wallets
// and tools already match on them, so each one keeps its exact wording and the order in which
// faults are found.

#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb {

// Standard base64 (RFC 4648 alphabet with "+" and "/"), canonical "=" padding required and
// non-zero trailing bits refused. Failures: "Invalid symbol {byte}, offset {index}." (a byte
// outside the alphabet, or an "=" where no padding may stand), "Invalid input length: {length}"
// (one symbol too many), "Invalid last symbol {byte}, offset {index}." (trailing bits set) and
// "Invalid padding" (missing or extra "="). A stray byte at the very end of an input whose length
// leaves one symbol over is reported before anything earlier; otherwise faults are found from the
// left. The empty text decodes to no bytes.
Result<Bytes> decode_base64_param(std::string_view text);

// Hex digits of either case, two per byte. Failures: "Odd number of digits" (checked first), then
// the first bad character from the left: "Invalid character {c} at position {index}", {c} being
// the byte as a quoted character ('g', '\n', '\'', '\u{1}'; a byte of 0x80 or more stands for the
// character of that code point).
Result<Bytes> decode_hex_param(std::string_view text);

// A signed 64-bit decimal integer: an optional "+" or "-", then one or more digits and nothing
// else. Failures: "cannot parse integer from empty string", "invalid digit found in string" (a
// lone sign included), "number too large to fit in target type", "number too small to fit in
// target type"; the first fault from the left decides.
Result<int64_t> parse_i64_param(std::string_view text);

}  // namespace pb
