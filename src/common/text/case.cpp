/*
 * Lower-cases UTF-8 text by first decoding it to code points and then mapping each one: ASCII by
 * arithmetic, U+0130 to i plus a combining dot, capital sigma to final or medial sigma by its
 * neighbours, and the rest through GLib's simple lower-case mapping.
 */
#include "common/text/case.hpp"

#include "common/utf8.hpp"

#include <glib.h>

#include <vector>

namespace lumo::text {

namespace {

bool is_cased(char32_t c) {
  return g_unichar_islower(c) || g_unichar_isupper(c) || g_unichar_istitle(c);
}

// Unicode's Case_Ignorable: marks, format characters, modifier letters and symbols, and the
// word-internal punctuation of the word-break rules.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
    case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Final_Sigma: a cased letter before (case-ignorables between), none after.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
  // Walks back over case-ignorables to the nearest other code point; at the start of the text
  // nothing cased comes before, so the sigma is not final.
  std::size_t i = at;
  bool cased_before = false;
  while (i > 0) {
    const char32_t c = cps[--i];
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  // Forward, the first non-ignorable decides: a cased letter makes the sigma medial, while
  // reaching the end makes it final. For example, "ΟΔΟΣ" ends in a final sigma, but "Σ" alone does
  // not.
  for (std::size_t j = at + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    return !is_cased(cps[j]);
  }
  return true;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto step = utf8::decode(text, i);
    cps.push_back(step.code_point);
    i += step.length;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c < 0x80) {
      // ASCII maps by a fixed offset, so only A-Z change.
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x130) {
      out += "i\xCC\x87";
    } else if (c == 0x3A3) {
      utf8::append(out, is_final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      utf8::append(out, static_cast<char32_t>(g_unichar_tolower(c)));
    }
  }
  return out;
}

}  // namespace lumo::text
