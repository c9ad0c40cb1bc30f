#include "common/json_reader.hpp"

#include <fmt/format.h>

namespace pb {

std::string json_error_text(std::string_view message, JsonPosition pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

bool JsonValue::is_integer() const { return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos; }

std::optional<uint64_t> JsonValue::as_u64() const {
  if (!is_integer() || text.empty() || text[0] == '-') return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

const JsonValue* JsonValue::find(std::string_view name) const {
  const JsonValue* found = nullptr;
  for (const JsonMember& m : members)
    if (m.key == name) found = &m.value;
  return found;
}

std::string JsonValue::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return fmt::format("{} `{}`", is_integer() ? "integer" : "floating point", text);
    case Kind::String: return fmt::format("string \"{}\"", text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, JsonReadOptions options) : s_(text), options_(options) {}

  Result<JsonValue> document() {
    skip_ws();
    JsonValue v;
    PB_TRY_VOID(value(v, 0));
    skip_ws();
    if (i_ < s_.size()) return fail(json_error("trailing characters", here()));
    return v;
  }

 private:
  JsonPosition here() const { return JsonPosition{line_, static_cast<uint32_t>(i_ - line_start_ + 1)}; }
  // The position of the character just consumed.
  JsonPosition last() const { return JsonPosition{line_, static_cast<uint32_t>(i_ - line_start_)}; }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  Status value(JsonValue& out, uint32_t depth) {
    if (at_end()) return fail(json_error("EOF while parsing a value", here()));
    out.pos = here();
    const char c = peek();
    switch (c) {
      case 'n': return literal(out, "null", JsonValue::Kind::Null, false);
      case 't': return literal(out, "true", JsonValue::Kind::Bool, true);
      case 'f': return literal(out, "false", JsonValue::Kind::Bool, false);
      case '"':
        out.kind = JsonValue::Kind::String;
        PB_TRY_VOID(string(out.text));
        out.end = last();
        return {};
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail(json_error("expected value", here()));
    }
  }

  Status literal(JsonValue& out, std::string_view word, JsonValue::Kind kind, bool b) {
    for (char w : word) {
      if (at_end()) return fail(json_error("EOF while parsing a value", here()));
      if (peek() != w) return fail(json_error("expected ident", here()));
      ++i_;
    }
    out.kind = kind;
    out.boolean = b;
    out.end = last();
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Status number(JsonValue& out) {
    const size_t start = i_;
    if (peek() == '-') ++i_;
    if (at_end()) return fail(json_error("EOF while parsing a value", here()));
    if (peek() == '0') {
      ++i_;
      if (!at_end() && digit(peek())) return fail(json_error("invalid number", here()));
    } else if (digit(peek())) {
      while (!at_end() && digit(peek())) ++i_;
    } else {
      return fail(json_error("invalid number", here()));
    }
    if (!at_end() && peek() == '.') {
      ++i_;
      if (at_end()) return fail(json_error("EOF while parsing a value", here()));
      if (!digit(peek())) return fail(json_error("invalid number", here()));
      while (!at_end() && digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail(json_error("EOF while parsing a value", here()));
      if (!digit(peek())) return fail(json_error("invalid number", here()));
      while (!at_end() && digit(peek())) ++i_;
    }
    out.kind = JsonValue::Kind::Number;
    out.text.assign(s_.substr(start, i_ - start));
    out.end = last();
    return {};
  }

  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail(json_error("EOF while parsing a string", here()));
      const char c = peek();
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<uint32_t>(c - 'A' + 10);
      else
        return fail(json_error("invalid escape", here()));
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }

  // Length of the well-formed UTF-8 sequence starting at i_, or 0 (RFC 3629: no overlong forms,
  // no surrogates, nothing above U+10FFFF).
  size_t utf8_length() const {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    const unsigned char c = b(0);
    const size_t left = s_.size() - i_;
    const auto cont = [&](size_t k) { return k < left && (b(k) & 0xc0) == 0x80; };
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xe0 && b(1) < 0xa0) return 0;
      if (c == 0xed && b(1) > 0x9f) return 0;
      return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xf0 && b(1) < 0x90) return 0;
      if (c == 0xf4 && b(1) > 0x8f) return 0;
      return 4;
    }
    return 0;
  }

  // Reads a string starting at its opening quote into out.
  Status string(std::string& out) {
    ++i_;  // opening quote
    out.clear();
    for (;;) {
      if (at_end()) return fail(json_error("EOF while parsing a string", here()));
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        if (at_end()) return fail(json_error("EOF while parsing a string", here()));
        const char e = peek();
        ++i_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            const JsonPosition at = last();
            uint32_t cp = PB_TRY(hex4());
            if (cp >= 0xdc00 && cp <= 0xdfff) return fail(json_error("lone trailing surrogate in hex escape", at));
            if (cp >= 0xd800 && cp <= 0xdbff) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                return fail(json_error("lone leading surrogate in hex escape", here()));
              i_ += 2;
              const uint32_t lo = PB_TRY(hex4());
              if (lo < 0xdc00 || lo > 0xdfff) return fail(json_error("lone leading surrogate in hex escape", last()));
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            }
            put_utf8(out, cp);
            break;
          }
          default: return fail(json_error("invalid escape", last()));
        }
        continue;
      }
      if (c < 0x20) return fail(json_error("control character (\\u0000-\\u001F) found while parsing a string", here()));
      if (c < 0x80) {
        // A run of plain characters is copied at once: hex and base64 strings of a few hundred
        // kilobytes are the common case, and a character at a time was most of their parse.
        size_t end = i_ + 1;
        while (end < s_.size()) {
          const unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        out.append(s_.data() + i_, end - i_);
        i_ = end;
        continue;
      }
      const size_t n = utf8_length();
      if (n == 0) return fail(json_error("invalid unicode code point", here()));
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  Status array(JsonValue& out, uint32_t depth) {
    if (depth > options_.max_depth) return fail(json_error("recursion limit exceeded", here()));
    out.kind = JsonValue::Kind::Array;
    ++i_;  // [
    skip_ws();
    if (at_end()) return fail(json_error("EOF while parsing a list", here()));
    if (peek() == ']') {
      ++i_;
      out.end = last();
      return {};
    }
    for (;;) {
      out.items.emplace_back();
      PB_TRY_VOID(value(out.items.back(), depth));
      skip_ws();
      if (at_end()) return fail(json_error("EOF while parsing a list", here()));
      const char c = peek();
      ++i_;
      if (c == ']') {
        out.end = last();
        return {};
      }
      if (c != ',') return fail(json_error("expected `,` or `]`", last()));
      skip_ws();
      if (at_end()) return fail(json_error("EOF while parsing a value", here()));
      if (peek() == ']') return fail(json_error("trailing comma", here()));
    }
  }

  Status object(JsonValue& out, uint32_t depth) {
    if (depth > options_.max_depth) return fail(json_error("recursion limit exceeded", here()));
    out.kind = JsonValue::Kind::Object;
    ++i_;  // {
    skip_ws();
    if (at_end()) return fail(json_error("EOF while parsing an object", here()));
    if (peek() == '}') {
      ++i_;
      out.end = last();
      return {};
    }
    for (;;) {
      if (at_end()) return fail(json_error("EOF while parsing an object", here()));
      if (peek() != '"') return fail(json_error("key must be a string", here()));
      JsonMember m;
      m.pos = here();
      PB_TRY_VOID(string(m.key));
      skip_ws();
      if (at_end()) return fail(json_error("EOF while parsing an object", here()));
      if (peek() != ':') return fail(json_error("expected `:`", here()));
      ++i_;
      skip_ws();
      PB_TRY_VOID(value(m.value, depth));
      out.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return fail(json_error("EOF while parsing an object", here()));
      const char c = peek();
      ++i_;
      if (c == '}') {
        out.end = last();
        return {};
      }
      if (c != ',') return fail(json_error("expected `,` or `}`", last()));
      skip_ws();
      if (!at_end() && peek() == '}') return fail(json_error("trailing comma", here()));
    }
  }

  std::string_view s_;
  JsonReadOptions options_;
  size_t i_ = 0;
  size_t line_start_ = 0;
  uint32_t line_ = 1;
};

}  // namespace

Result<JsonValue> read_json(std::string_view text, JsonReadOptions options) { return Parser(text, options).document(); }

}  // namespace pb
