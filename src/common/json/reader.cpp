#include "common/json/reader.hpp"
#include "common/json/describe.hpp"
#include "common/json/members.hpp"
#include "common/utf8.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace lumo::json {

namespace {

// Takes an int so that peek_ws's -1 for end of input, and bytes above 0x7F, simply test false.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Callers treat any negative result as a byte that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number text that the float parser found out of range is too large (rather than too
// close to zero, which reads as zero).
bool overflows(std::string_view t) {
  // Counts the decimal magnitude: digits from the first nonzero digit before the point, minus the
  // zeros after the point that come before any nonzero digit, plus the exponent. For "1e400" that
  // is 1 + 400 = 401, so it overflows; for "0.001e-400" it is -2 - 400 = -402, so it reads as
  // zero.
  std::size_t p = t.starts_with('-') ? 1 : 0;
  long magnitude = 0;
  bool nonzero_seen = false;
  for (; p < t.size() && is_digit(t[p]); ++p) {
    if (t[p] != '0') nonzero_seen = true;
    if (nonzero_seen) ++magnitude;
  }
  if (p < t.size() && t[p] == '.') {
    for (++p; p < t.size() && is_digit(t[p]); ++p) {
      // Once a nonzero digit has been seen, further fraction digits no longer change the
      // magnitude.
      if (nonzero_seen) continue;
      if (t[p] != '0') {
        nonzero_seen = true;
      } else {
        --magnitude;
      }
    }
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    bool negative = false;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) negative = t[p++] == '-';
    long e = 0;
    for (; p < t.size() && is_digit(t[p]); ++p) {
      // Digits past 100,000,000 are dropped so that `e` cannot overflow; an exponent that large
      // already decides the sign of the magnitude.
      if (e < 100'000'000) e = e * 10 + (t[p] - '0');
    }
    magnitude += negative ? -e : e;
  }
  return nonzero_seen && magnitude > 0;
}

bool is_leading_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_trailing_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code unit of a well-formed `\uXXXX` escape at `at`, if there is one.
std::optional<std::uint16_t> escaped_unit(std::string_view s, std::size_t at) {
  // Needs six bytes: a backslash, a 'u' and four hex digits. The size is tested first so that
  // `s.size() - 6` cannot wrap around.
  if (s.size() < 6 || at > s.size() - 6 || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int h = hex_value(s[k]);
    if (h < 0) return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(h);
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  if (text.find("\\u") == std::string_view::npos) return out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escaped quote never toggles this, because the backslash branch below steps over the byte
    // after each backslash.
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\') continue;
    const auto unit = escaped_unit(text, i);
    if (!unit) {
      // Together with the loop's own ++i, this skips the backslash and the byte it escapes.
      ++i;  // another escape, or a malformed one that the parser reports
      continue;
    }
    // A leading surrogate followed by a trailing one is a proper pair and is kept. A leading
    // surrogate without its partner, or a trailing surrogate met on its own, falls through to the
    // replacement.
    if (is_leading_surrogate(*unit)) {
      if (auto next = escaped_unit(text, i + 6); next && is_trailing_surrogate(*next)) {
        // Plus the loop's ++i this steps over both six-byte escapes, 12 bytes in all.
        i += 11;
        continue;
      }
    } else if (!is_trailing_surrogate(*unit)) {
      i += 5;
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

// ---- faults and places ------------------------------------------------------------------------

bool Reader::fault_at(std::size_t index, std::string text) {
  // Returns false so that callers can write `return fault_at(...)`. The index is clamped to the
  // text length so that error() never reads past the end.
  failed_ = true;
  fault_text_ = std::move(text);
  fault_index_ = std::min(index, s_.size());
  return false;
}

// Leaves the position empty; place_fault later gives it the cursor as it stands then.
bool Reader::fault_unplaced(std::string text) {
  failed_ = true;
  fault_text_ = std::move(text);
  fault_index_.reset();
  return false;
}

void Reader::place_fault() {
  // Only a fault still lacking a position is placed, so an index set earlier is kept.
  if (failed_ && !fault_index_) fault_index_ = i_;
}

std::string Reader::error() const {
  const std::size_t end = std::min(fault_index_.value_or(i_), s_.size());
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < end; ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fault_text_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- lexical pieces ---------------------------------------------------------------------------

int Reader::peek_ws() {
  // Skips only space, LF, tab and CR. It returns the next byte as 0-255 without consuming it, or
  // -1 at end of input.
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

// The caller has already taken the first letter. On a mismatch the cursor has moved past the
// differing byte before the fault is raised.
bool Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) return fault(std::string(fault::eof_value));
    if (s_[i_++] != want) return fault(std::string(fault::expected_ident));
  }
  return true;
}

// At the first digit (after a '-' already taken when !positive); `start` is where the number's
// text begins, sign included.
bool Reader::parse_number(bool positive, std::size_t start, Number& out) {
  // A leading '0' followed by another digit, as in "01", is refused.
  if (i_ >= s_.size()) return fault(std::string(fault::eof_value));
  const char c = s_[i_++];
  std::uint64_t sig = 0;
  if (c == '0') {
    if (i_ < s_.size() && is_digit(s_[i_])) return peek_fault(std::string(fault::invalid_number));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (i_ < s_.size() && is_digit(s_[i_])) {
      const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
      // Tests sig * 10 + d <= max without overflowing. With sig = 1844674407370955161, d = 5 still
      // fits (giving UINT64_MAX), but d = 6 exceeds (max - 6) / 10 = 1844674407370955160, so the
      // number is read as a float.
      if (sig > (max - d) / 10) {
        // Too large for 64 bits: read on as a float.
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        // The whole text from `start`, sign included, goes to the float parser.
        return parse_fraction_or_exponent(start, positive, out);
      }
      ++i_;
      sig = sig * 10 + d;
    }
  } else {
    return fault(std::string(fault::invalid_number));
  }

  if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
    return parse_fraction_or_exponent(start, positive, out);
  }
  // Any non-negative integer that fits is unsigned. For a negative one, sig == 2^63 still fits: 0
  // - sig wraps to 2^63, which converts to INT64_MIN. So "-9223372036854775808" is i64 and
  // "-9223372036854775809" is f64.
  if (positive) {
    out = {Number::u64, sig, 0, 0};
  } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
    // -0 and integers below the signed range are floats.
    out = {Number::f64, 0, 0, -static_cast<double>(sig)};
  } else {
    out = {Number::i64, 0, static_cast<std::int64_t>(0 - sig), 0};
  }
  return true;
}

// "1." at end of input reports eof_value, while "1.x" reports invalid_number. An exponent takes an
// optional sign and at least one digit.
bool Reader::parse_fraction_or_exponent(std::size_t start, bool positive, Number& out) {
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    std::size_t digits = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      ++i_;
      ++digits;
    }
    if (digits == 0) {
      return peek_fault(std::string(i_ < s_.size() ? fault::invalid_number : fault::eof_value));
    }
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) return fault(std::string(fault::eof_value));
    if (!is_digit(s_[i_++])) return fault(std::string(fault::invalid_number));
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  return number_from_text(start, positive, out);
}

bool Reader::number_from_text(std::size_t start, bool positive, Number& out) {
  // The text includes the leading '-', which from_chars accepts.
  const std::string_view text = s_.substr(start, i_ - start);
  double d = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars reports both too large and too close to zero as out of range, so overflows() tells
  // them apart. Underflow becomes a zero that keeps the number's sign.
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(text)) return fault(std::string(fault::number_out_of_range));
    d = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc{}) {
    return fault(std::string(fault::invalid_number));
  }
  out = {Number::f64, 0, 0, d};
  return true;
}

bool Reader::decode_hex(std::uint16_t& out) {
  // With fewer than four bytes left, the cursor moves to the end before the eof_string fault.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fault(std::string(fault::eof_string));
  }
  unsigned v = 0;
  bool ok = true;
  // All four bytes are read even after a bad one, so the cursor always ends past the four before
  // invalid_escape is raised.
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) return fault(std::string(fault::invalid_escape));
  out = static_cast<std::uint16_t>(v);
  return true;
}

// The cursor is just after the backslash.
bool Reader::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return fault(std::string(fault::eof_string));
  const char c = s_[i_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fault(std::string(fault::invalid_escape));
  }
  std::uint16_t n1 = 0;
  if (!decode_hex(n1)) return false;
  if (is_leading_surrogate(n1)) {
    if (auto n2 = escaped_unit(s_, i_); n2 && is_trailing_surrogate(*n2)) {
      i_ += 6;
      utf8::append(out, ((static_cast<char32_t>(n1 - 0xD800) << 10) | static_cast<char32_t>(*n2 - 0xDC00)) + 0x10000);
      return true;
    }
  }
  // A surrogate without its partner reads as U+FFFD, as a UTF-16 text does when turned into UTF-8.
  utf8::append(out, is_leading_surrogate(n1) || is_trailing_surrogate(n1) ? U'\uFFFD' : char32_t{n1});
  return true;
}

// After the opening quote.
bool Reader::parse_str(std::string& out) {
  // Runs of plain bytes are copied as whole segments between escapes. Bytes below 0x20 are
  // refused.
  out.clear();
  std::size_t segment = i_;
  for (;;) {
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) return fault(std::string(fault::eof_string));
    const char c = s_[i_];
    if (c == '"') {
      out.append(s_.substr(segment, i_ - segment));
      ++i_;
      // The check runs after decoding, once the cursor is past the closing quote. Decoded escapes
      // are already valid UTF-8, so only raw bytes from the text can fail it.
      if (!utf8::is_valid(out)) return fault(std::string(fault::invalid_code_point));
      return true;
    }
    if (c == '\\') {
      out.append(s_.substr(segment, i_ - segment));
      ++i_;
      if (!parse_escape(out)) return false;
      segment = i_;
      continue;
    }
    // The cursor moves past the control byte before the fault.
    ++i_;
    return fault(std::string(fault::control_character));
  }
}

// After the opening quote. Skipped texts are checked for form, not decoded.
bool Reader::ignore_str() {
  for (;;) {
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) return fault(std::string(fault::eof_string));
    const char c = s_[i_++];
    if (c == '"') return true;
    if (c != '\\') return fault(std::string(fault::control_character));
    if (i_ >= s_.size()) return fault(std::string(fault::eof_string));
    switch (s_[i_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!decode_hex(ignored)) return false;
        break;
      }
      default:
        return fault(std::string(fault::invalid_escape));
    }
  }
}

// At the first digit (after a '-' already taken). Skipped numbers are checked for form only.
bool Reader::ignore_number() {
  // No value is built, so there is no 64-bit limit and no range check. At end of input this
  // reports invalid_number where parse_number reports eof_value.
  if (i_ >= s_.size()) return fault(std::string(fault::invalid_number));
  const char c = s_[i_++];
  if (c == '0') {
    if (i_ < s_.size() && is_digit(s_[i_])) return peek_fault(std::string(fault::invalid_number));
  } else if (c >= '1' && c <= '9') {
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  } else {
    return fault(std::string(fault::invalid_number));
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    std::size_t digits = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      ++i_;
      ++digits;
    }
    if (digits == 0) return peek_fault(std::string(fault::invalid_number));
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) return fault(std::string(fault::invalid_number));
    if (!is_digit(s_[i_++])) return fault(std::string(fault::invalid_number));
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  return true;
}

// Picks the describing text by the number's kind: unsigned, signed or float.
std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::u64: return unexpected_unsigned(n.u);
    case Number::i64: return unexpected_signed(n.i);
    case Number::f64: break;
  }
  return unexpected_float(n.d);
}

// The value at hand is of the wrong kind: read it (a bracket stays unread) and tell what it was.
bool Reader::invalid_type_here(std::string_view expected) {
  std::string met;
  const int c = peek_ws();
  switch (c) {
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      met = unexpected_null();
      break;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      met = unexpected_bool(true);
      break;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      met = unexpected_bool(false);
      break;
    case '-': {
      ++i_;
      Number n{};
      if (!parse_number(false, i_ - 1, n)) return false;
      met = describe(n);
      break;
    }
    case '"': {
      ++i_;
      std::string text;
      if (!parse_str(text)) return false;
      met = unexpected_string(text);
      break;
    }
    case '[':
      met = "sequence";
      break;
    case '{':
      met = "map";
      break;
    default:
      if (is_digit(c)) {
        Number n{};
        if (!parse_number(true, i_, n)) return false;
        met = describe(n);
        break;
      }
      return peek_fault(std::string(fault::expected_value));
  }
  return fault(invalid_type(met, expected));
}

// ---- values -----------------------------------------------------------------------------------

bool Reader::read_string(std::string& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return peek_fault(std::string(fault::eof_value));
  // Anything other than a quote is described and refused through invalid_type_here.
  if (c != '"') return invalid_type_here(expected);
  ++i_;
  return parse_str(out);
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return peek_fault(std::string(fault::eof_value));
  if (c == 't') {
    ++i_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++i_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_here(expected);
}

// A non-negative integer is accepted. A negative integer is an invalid value, while a float
// (including "-0", which reads as f64) is an invalid type, so "-1" and "1.5" get different
// messages.
bool Reader::read_u64(std::uint64_t& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return peek_fault(std::string(fault::eof_value));
  Number n{};
  if (c == '-') {
    ++i_;
    if (!parse_number(false, i_ - 1, n)) return false;
  } else if (is_digit(c)) {
    if (!parse_number(true, i_, n)) return false;
  } else {
    return invalid_type_here(expected);
  }
  switch (n.kind) {
    case Number::u64:
      out = n.u;
      return true;
    case Number::i64:
      return fault(invalid_value(describe(n), expected));
    case Number::f64:
      break;
  }
  return fault(invalid_type(describe(n), expected));
}

// Consumes only "null". Anything else, end of input included, is left unread, and the call returns
// true with is_null false.
bool Reader::read_null(bool& is_null) {
  is_null = false;
  if (peek_ws() != 'n') return true;
  ++i_;
  if (!parse_ident("ull")) return false;
  is_null = true;
  return true;
}

bool Reader::read_any(Json& out) {
  const int c = peek_ws();
  if (c < 0) return peek_fault(std::string(fault::eof_value));
  switch (c) {
    case 'n':
      ++i_;
      out = nullptr;
      return parse_ident("ull");
    case 't':
      ++i_;
      out = true;
      return parse_ident("rue");
    case 'f':
      ++i_;
      out = false;
      return parse_ident("alse");
    case '"': {
      ++i_;
      std::string text;
      if (!parse_str(text)) return false;
      out = std::move(text);
      return true;
    }
    case '[':
    case '{': {
      // The budget is taken before the bracket is consumed. When it runs out, the fault is raised
      // at the bracket itself.
      if (--depth_left_ == 0) return peek_fault(std::string(fault::recursion_limit));
      ++i_;
      const Form form = c == '[' ? Form::array : Form::object;
      bool ok = true;
      bool first = true;
      if (form == Form::array) {
        out = Json::array();
        for (;;) {
          bool more = false;
          Json element;
          // A fault here or in read_any ends the loop, but end_record below still runs with ok
          // false.
          if (!next_element(first, more)) ok = false;
          if (!ok || !more) break;
          if (!read_any(element)) {
            ok = false;
            break;
          }
          out.push_back(std::move(element));
        }
      } else {
        Members members;
        for (;;) {
          bool more = false;
          std::string key;
          if (!next_key(first, more, key)) ok = false;
          if (!ok || !more) break;
          Json member;
          if (!colon() || !read_any(member)) {
            ok = false;
            break;
          }
          members.emplace_back(std::move(key), std::move(member));
        }
        // The object is built from the members gathered so far, even when a fault stopped the loop
        // early.
        out = object_from_members(members);  // a repeated key keeps its first place and its last value
      }
      // The budget is given back on both the success and the fault paths that reach this point.
      ++depth_left_;
      return end_record(form, ok);
    }
    default:
      break;
  }
  // Numbers fall through here from the switch. Each kind maps to an unsigned, signed or float
  // Json.
  Number n{};
  if (c == '-') {
    ++i_;
    if (!parse_number(false, i_ - 1, n)) return false;
  } else if (is_digit(c)) {
    if (!parse_number(true, i_, n)) return false;
  } else {
    return peek_fault(std::string(fault::expected_value));
  }
  switch (n.kind) {
    case Number::u64: out = n.u; break;
    case Number::i64: out = n.i; break;
    case Number::f64: out = n.d; break;
  }
  return true;
}

bool Reader::skip_value() {
  // Iterative, so skipped values may nest to any depth: `stack` holds the enclosing brackets.
  std::string stack;
  // `enclosing` is the innermost open bracket while it is not on `stack`; `stack` holds the outer
  // ones. Opening a bracket pushes the old innermost one, and a scalar ends by returning to it.
  char enclosing = 0;
  for (;;) {
    const int c = peek_ws();
    if (c < 0) return peek_fault(std::string(fault::eof_value));
    char frame = 0;
    switch (c) {
      case 'n': ++i_; if (!parse_ident("ull")) return false; break;
      case 't': ++i_; if (!parse_ident("rue")) return false; break;
      case 'f': ++i_; if (!parse_ident("alse")) return false; break;
      case '-': ++i_; if (!ignore_number()) return false; break;
      case '"': ++i_; if (!ignore_str()) return false; break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        ++i_;
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) return peek_fault(std::string(fault::expected_value));
        if (!ignore_number()) return false;
    }

    bool accept_comma = false;
    // A scalar has just been read. Control goes back to its container with a comma or a closing
    // bracket allowed; at top level, the value is complete.
    if (!frame) {
      if (enclosing) {
        frame = enclosing;
        enclosing = 0;
      } else if (!stack.empty()) {
        frame = stack.back();
        stack.pop_back();
      } else {
        return true;
      }
      accept_comma = true;
    }

    // After a value, a comma leads to the next element. A closing bracket pops outward and may
    // close several levels, as in "[[1]]". Just after an opening bracket no comma is allowed, and
    // whatever byte comes next is read as the first element.
    for (;;) {
      const int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++i_;
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      // The fault text names the container that is still open.
      if (d < 0) return peek_fault(std::string(frame == '[' ? fault::eof_list : fault::eof_object));
      if (accept_comma) {
        return peek_fault(std::string(frame == '[' ? fault::expected_list_comma : fault::expected_object_comma));
      }
      break;
    }

    // In an object, each element starts with a key and a colon. The key is skipped without being
    // decoded.
    if (frame == '{') {
      const int k = peek_ws();
      if (k < 0) return peek_fault(std::string(fault::eof_object));
      if (k != '"') return peek_fault(std::string(fault::key_must_be_string));
      ++i_;
      if (!ignore_str()) return false;
      if (!colon()) return false;
    }
    enclosing = frame;
  }
}

// ---- records ----------------------------------------------------------------------------------

bool Reader::begin_record(Form& form, std::string_view record_name) {
  // Accepts a record written as either an object or an array and returns which one it is. A scalar
  // gives an invalid type fault naming "struct " plus the record's name.
  const int c = peek_ws();
  if (c < 0) return peek_fault(std::string(fault::eof_value));
  if (c == '{' || c == '[') {
    ++i_;
    form = c == '{' ? Form::object : Form::array;
    return true;
  }
  std::string expected = "struct ";
  expected += record_name;
  return invalid_type_here(expected);
}

// `first` is true until a member has been read. A '}' ends the loop either way. A comma followed
// by '}' is a trailing comma, and a missing comma between members is expected_object_comma. The
// caller reads the colon and the value.
bool Reader::next_key(bool& first, bool& has_key, std::string& key) {
  has_key = false;
  int c = peek_ws();
  if (c == '}') return true;
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return peek_fault(std::string(fault::expected_object_comma));
    first = false;
  } else {
    return peek_fault(std::string(fault::eof_object));
  }
  if (c == '"') {
    ++i_;
    if (!parse_str(key)) return false;
    has_key = true;
    return true;
  }
  if (c == '}') return peek_fault(std::string(fault::trailing_comma));
  if (c < 0) return peek_fault(std::string(fault::eof_value));
  return peek_fault(std::string(fault::key_must_be_string));
}

bool Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c < 0) return peek_fault(std::string(fault::eof_object));
  return peek_fault(std::string(fault::expected_colon));
}

// The element itself is left unread for the caller. The comma rules match next_key, with ']' in
// place of '}'.
bool Reader::next_element(bool& first, bool& has_element) {
  has_element = false;
  int c = peek_ws();
  if (c == ']') return true;
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return peek_fault(std::string(fault::expected_list_comma));
    first = false;
  } else {
    return peek_fault(std::string(fault::eof_list));
  }
  if (c == ']') return peek_fault(std::string(fault::trailing_comma));
  if (c < 0) return peek_fault(std::string(fault::eof_value));
  has_element = true;
  return true;
}

// '}' closes the map. Any other byte gives a fault: a comma is a trailing comma, and anything else
// is trailing_characters.
bool Reader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  if (c == ',') return peek_fault(std::string(fault::trailing_comma));
  if (c < 0) return peek_fault(std::string(fault::eof_object));
  return peek_fault(std::string(fault::trailing_characters));
}

bool Reader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++i_;
    return true;
  }
  // The comma is consumed before looking further. It counts as a trailing comma only when ']'
  // follows; otherwise the fault is trailing_characters.
  if (c == ',') {
    ++i_;
    return peek_fault(std::string(peek_ws() == ']' ? fault::trailing_comma : fault::trailing_characters));
  }
  if (c < 0) return peek_fault(std::string(fault::eof_list));
  return peek_fault(std::string(fault::trailing_characters));
}

bool Reader::end_record(Form form, bool ok) {
  if (ok) return form == Form::object ? end_map() : end_seq();
  // The first fault stands; the closing step still runs, so that a fault found at the record's
  // end is placed after its closing bracket.
  std::string text = std::move(fault_text_);
  // The closing step may store its own fault and move the cursor. The saved text and index are put
  // back afterwards, so the first fault's message wins.
  const auto index = fault_index_;
  (void)(form == Form::object ? end_map() : end_seq());
  fault_text_ = std::move(text);
  fault_index_ = index;
  failed_ = true;
  // A first fault that had no position is placed at the cursor after the closing step.
  place_fault();
  return false;
}

bool Reader::end_input() {
  // Only white space may follow the value.
  if (peek_ws() >= 0) return peek_fault(std::string(fault::trailing_characters));
  return true;
}

// ---- documents --------------------------------------------------------------------------------

Result<Json> parse_json(std::string_view text) {
  Reader reader(text);
  Json value;
  // The same Reader supplies the message, from either the value or whatever trails it.
  if (!reader.read_any(value) || !reader.end_input()) return fail(reader.error());
  return value;
}

}  // namespace lumo::json
