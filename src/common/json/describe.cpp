#include "common/json/describe.hpp"
#include "common/json/json.hpp"
#include "common/utf8.hpp"

namespace lumo::json {

namespace {

// Characters that a quoted text shows as \u{...}: controls, invisible format and separator
// characters, private use, and the common combining marks (which would otherwise merge with the
// quotation mark or the character before them).
bool shown_escaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x300 && c <= 0x36F) return true;
  if (c >= 0x1AB0 && c <= 0x1AFF) return true;
  if (c >= 0x1DC0 && c <= 0x1DFF) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0x20D0 && c <= 0x20FF) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xFE00 && c <= 0xFE0F) return true;
  if (c >= 0xFE20 && c <= 0xFE2F) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  if (c >= 0xF0000) return true;
  // A code point in none of the ranges is appended by quote_text as itself, in UTF-8.
  return false;
}

}  // namespace

// Walks s one decoded code point at a time, so a multibyte character is tested as a whole rather
// than byte by byte.
std::string quote_text(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Step st = utf8::decode(s, i);
    i += st.length;
    const char32_t c = st.code_point;
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (shown_escaped(c)) {
      out += "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned nibble = (c >> shift) & 0xF;
        if (nibble != 0 || started || shift == 0) {
          out.push_back(hex[nibble]);
          started = true;
        }
      }
      out.push_back('}');
    } else {
      utf8::append(out, c);
    }
  }
  out.push_back('"');
  return out;
}

std::string unexpected_null() { return "null"; }
std::string unexpected_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
// Signed and unsigned integers read alike: 5 gives integer `5`.
std::string unexpected_unsigned(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string unexpected_signed(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string unexpected_float(double d) { return "floating point `" + format_float(d) + "`"; }
std::string unexpected_string(std::string_view s) { return "string " + quote_text(s); }

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    // A discarded value is described the same as a real null.
    case Json::value_t::discarded:
      return unexpected_null();
    case Json::value_t::boolean:
      return unexpected_bool(v.get<bool>());
    case Json::value_t::number_unsigned:
      return unexpected_unsigned(v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return unexpected_signed(v.get<std::int64_t>());
    case Json::value_t::number_float:
      return unexpected_float(v.get<double>());
    case Json::value_t::string:
      return unexpected_string(v.get_ref<const std::string&>());
    case Json::value_t::binary:
      // Binary values and containers give only their kind, never their contents.
      return "byte array";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  // Reached only when type() returns a value outside the listed enumerators.
  return "null";
}

// Both parts are pasted verbatim: ("integer `5`", "a string") gives invalid type: integer `5`,
// expected a string.
std::string invalid_type(std::string_view met, std::string_view expected) {
  std::string out = "invalid type: ";
  out += met;
  out += ", expected ";
  out += expected;
  return out;
}

// Same layout as invalid_type; only the leading words differ.
std::string invalid_value(std::string_view met, std::string_view expected) {
  std::string out = "invalid value: ";
  out += met;
  out += ", expected ";
  out += expected;
  return out;
}

// The JSON string "x" with expected "a number" yields invalid type: string "x", expected a number.
std::string invalid_type_text(const Json& value, std::string_view expected) {
  return invalid_type(describe_unexpected(value), expected);
}

std::string invalid_value_text(const Json& value, std::string_view expected) {
  return invalid_value(describe_unexpected(value), expected);
}

}  // namespace lumo::json
