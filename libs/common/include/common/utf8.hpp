#pragma once
// UTF-8 as it arrives from files and programs: strict validation (no overlong forms, no
// surrogates, nothing above U+10FFFF), decoding one code point at a time, and the lossy
// conversion that replaces every invalid sequence with U+FFFD.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pb {

bool is_valid_utf8(std::string_view text);

// Decodes the code point at text[pos] and advances pos past it; an empty optional (pos unchanged)
// at the end of the text or on an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);

// Every maximal invalid subpart becomes one U+FFFD (the W3C/Unicode "best practice").
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space (the characters that split fields in the system's text files).
bool is_unicode_whitespace(char32_t c);

}  // namespace pb
