#pragma once
// Fields of the voter's small text files, split at runs of Unicode White_Space as the files'
// writers (people and other implementations) expect. The text must be valid UTF-8.

#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace pb {

// The non-empty pieces between runs of white space.
inline std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0, start = 0;
  bool in_field = false;
  while (pos < text.size()) {
    size_t at = pos;
    auto cp = next_code_point(text, pos);
    if (!cp) {  // not UTF-8: callers validate first, so keep the byte in the field
      pos = at + 1;
      cp = 0xFFFD;
    }
    if (is_unicode_whitespace(*cp)) {
      if (in_field) out.push_back(text.substr(start, at - start));
      in_field = false;
    } else if (!in_field) {
      start = at;
      in_field = true;
    }
  }
  if (in_field) out.push_back(text.substr(start));
  return out;
}

// The text without white space at either end.
inline std::string_view trim_whitespace(std::string_view text) {
  size_t pos = 0, begin = std::string_view::npos, end = 0;
  while (pos < text.size()) {
    size_t at = pos;
    auto cp = next_code_point(text, pos);
    if (!cp) {
      pos = at + 1;
      cp = 0xFFFD;
    }
    if (!is_unicode_whitespace(*cp)) {
      if (begin == std::string_view::npos) begin = at;
      end = pos;
    }
  }
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, end - begin);
}

}  // namespace pb
