/*
 * Decodes, validates and encodes UTF-8. decode reads one sequence at a time against the
 * well-formed byte ranges and reports how many bytes it consumed. is_valid walks a string by
 * repeated decode calls. append writes a code point back as one to four bytes.
 */
#include "common/utf8.hpp"

namespace lumo::utf8 {

Step decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t cp = 0;
  // C0 and C1 could only start overlong two-byte forms, and F5 and above would pass U+10FFFF, so
  // those leads fall to the invalid branch with length 1.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // An E0 lead needs a second byte of at least A0, because E0 80..9F would be overlong
    // three-byte forms.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // A second byte from 90 after F0 rules out overlong four-byte forms, and one up to 8F after F4
    // caps the result at U+10FFFF; F4 90 80 80 would decode past it.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }

  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // A sequence cut off by the end of the input reports the bytes seen so far, for example length
    // 2 for a trailing "E2 82".
    if (i + taken >= s.size()) return {0xFFFD, taken, false};
    const auto b = static_cast<unsigned char>(s[i + taken]);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    // The offending byte is not consumed, so the next decode starts at it: "E2 41" gives U+FFFD
    // with length 1, then 'A'.
    if (b < l || b > h) return {0xFFFD, taken, false};
    // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++taken;
  }
  return {cp, taken, true};
}

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes skip the decode call.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = decode(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  // The range picks the shortest form: U+20AC is below 0x10000, so it becomes E2 82 AC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace lumo::utf8
