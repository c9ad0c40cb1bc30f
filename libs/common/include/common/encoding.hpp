#pragma once
// Text encodings of bytes: lower-case hex, and base64 in its standard (padded) and URL-safe
// (unpadded) alphabets. Decoders are strict and return nothing on any deviation.

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace pb {

// Lower-case hex, two digits per byte.
std::string to_hex(ByteView b);
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& a) {
  return to_hex(ByteView(a));
}
// Upper-case hex (the JSON-RPC's transaction hashes).
std::string to_hex_upper(ByteView b);

// Accepts hex digits of either case; fails on an odd length or any other character.
std::optional<Bytes> from_hex(std::string_view text);
// Exactly 64 hex digits of either case.
std::optional<Hash32> hex32_any_case(std::string_view text);
// Exactly 64 lower-case hex digits (the canonical text of a public id or hash).
std::optional<Hash32> hex32_lower(std::string_view text);

// RFC 4648 base64 with "=" padding.
std::string base64_encode(ByteView b);
// Strict: requires canonical padding and zero trailing bits; no whitespace.
std::optional<Bytes> base64_decode(std::string_view text);
// RFC 4648 base64url without padding (43 characters for 32 bytes).
std::string base64url_encode(ByteView b);
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace pb
