/*
 * Serializes a Json value to compact JSON text with no white space, recursing through arrays and
 * objects and appending everything to one output string. Strings are re-encoded so that valid
 * UTF-8 passes through, invalid sequences become U+FFFD and control characters are escaped.
 * Non-finite floats become null, and format_float lays out a double from its shortest round-trip
 * digits in decimal or scientific form.
 */
#include "common/json/json.hpp"
#include "common/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace lumo::json {

namespace {

void write_string(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each non-ASCII sequence is checked as a whole: a valid one is copied byte for byte, an
    // invalid one becomes one U+FFFD, and in both cases the index skips the decoder's reported
    // length.
    if (c >= 0x80) {
      const utf8::Step st = utf8::decode(s, i);
      if (st.valid) {
        out.append(s.substr(i, st.length));
      } else {
        utf8::append(out, 0xFFFD);
      }
      i += st.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

template <class N>
void write_integer(N n, std::string& out) {
  // 24 bytes hold any 64-bit value: at most 20 digits, or 19 digits and a minus sign.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_value(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_unsigned:
      write_integer(v.get<std::uint64_t>(), out);
      break;
    case Json::value_t::number_integer:
      write_integer(v.get<std::int64_t>(), out);
      break;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // NaN and the infinities have no JSON form, so they are written as null instead of the text
      // format_float gives them.
      out += std::isfinite(d) ? format_float(d) : "null";
      break;
    }
    case Json::value_t::string:
      write_string(v.get_ref<const std::string&>(), out);
      break;
    case Json::value_t::binary: {
      // Not produced by this program's records; written as the byte values.
      out.push_back('[');
      bool first = true;
      for (std::uint8_t b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        write_integer(static_cast<unsigned>(b), out);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(e, out);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        write_value(e, out);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits d.ddd and exponent E, then laid out as a decimal when the point
  // falls within 16 places of the digits, otherwise in scientific form without '+'.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);
  std::string out;
  // The sign is set aside so that digits holds only the significant digits.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent text may carry a sign, as in "e+02", which atoi accepts.
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int len = static_cast<int>(digits.size());
  const int k = exp10 - (len - 1);  // value = digits * 10^k
  const int kk = exp10 + 1;         // position of the decimal point after the first digit

  // Worked cases: 123.0 gives digits 123, exp10 2, k 0, kk 3 and prints "123.0"; 1.5 gives k -1,
  // kk 1 and the next branch prints "1.5"; 1e16 has kk 17 and falls through to scientific "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void write_compact(const Json& value, std::string& out) { write_value(value, out); }

std::string write_compact(const Json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace lumo::json
