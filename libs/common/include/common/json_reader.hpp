#pragma once
// A small JSON reader that keeps what general-purpose readers throw away: the order of object
// members, repeated member names, and the line and column of every value and key. Record readers
// built on it (the genesis file, passkey client data) can then refuse duplicate members and point
// at the offending place in their messages.
//
// Input is UTF-8 (RFC 8259). Strings are decoded (escapes resolved, surrogate pairs joined) and
// must be valid UTF-8; numbers keep their literal text, so no precision is lost and callers decide
// which numeric forms they accept. Errors have the form "<what> at line L column C".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace pb {

// 1-based line and 1-based column counted in bytes within the line.
struct JsonPosition {
  uint32_t line = 1;
  uint32_t column = 1;
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  // String: the decoded text. Number: the literal exactly as written ("-0", "1.50e3").
  std::string text;
  std::vector<JsonValue> items;     // Array elements in order
  std::vector<JsonMember> members;  // Object members in document order, repetitions kept
  JsonPosition pos;                 // first character of the value
  JsonPosition end;                 // last character of the value (closing quote or bracket)

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  // A number written without fraction or exponent.
  bool is_integer() const;

  // The integer value when this is a non-negative integer literal that fits in 64 bits.
  std::optional<uint64_t> as_u64() const;

  // The last member with this name, or null (objects only).
  const JsonValue* find(std::string_view name) const;

  // How the value reads in a type error: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"abc\"", "sequence", "map".
  std::string describe() const;
};

struct JsonMember {
  std::string key;
  JsonPosition pos;  // the key's opening quote
  JsonValue value;
};

struct JsonReadOptions {
  // Containers may nest this deep; one more level is refused with "recursion limit exceeded".
  uint32_t max_depth = 128;
};

// Reads one JSON document. Whitespace may surround it; anything else after it fails with
// "trailing characters".
Result<JsonValue> read_json(std::string_view text, JsonReadOptions options = {});

// "<message> at line L column C".
std::string json_error_text(std::string_view message, JsonPosition pos);
inline Error json_error(std::string_view message, JsonPosition pos) { return Error(json_error_text(message, pos)); }

}  // namespace pb
