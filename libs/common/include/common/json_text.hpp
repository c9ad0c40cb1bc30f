#pragma once
// The one JSON string escaper of the system's canonical texts (the genesis text and the storage
// request envelope): quotation mark and backslash get a backslash; U+0008, U+0009, U+000A, U+000C
// and U+000D become \b \t \n \f \r; every other character below U+0020 becomes \u00XX with
// lower-case hex; everything else, the solidus, U+007F and all non-ASCII bytes included, is
// copied as it stands. The input is taken as already-valid UTF-8; nothing is normalised.

#include <string>
#include <string_view>

namespace pb {

// Appends the quoted, escaped form of `text` to `out`.
void append_json_string(std::string& out, std::string_view text);

// The quoted, escaped form of `text`.
std::string json_string(std::string_view text);

}  // namespace pb
