#include "common/text/white_space.hpp"

#include <cstdint>

namespace lumo::text {

namespace {

constexpr bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the well-formed sequence at `text[pos]` of length `len`, or returns 0.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (len == 1) return b0 < 0x80 ? b0 : 0;
  for (std::size_t k = 1; k < len; ++k)
    if (!continuation(static_cast<unsigned char>(text[pos + k]))) return 0;
  const unsigned char lead_mask = len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07;
  const unsigned char lead_tag = len == 2 ? 0xC0 : len == 3 ? 0xE0 : 0xF0;
  if ((b0 & static_cast<unsigned char>(~lead_mask)) != lead_tag) return 0;
  char32_t cp = b0 & lead_mask;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  // White space lies below U+3001; overlong forms never decode to it because the minimum
  // value of each length is checked.
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  return cp >= min ? cp : 0;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(text.front()));
    if (len == 0 || len > text.size() || !is_unicode_white_space(decode_at(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Walk back over at most three continuation bytes to the lead byte of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && continuation(static_cast<unsigned char>(text[start]))) --start;
    const std::size_t len = text.size() - start;
    if (sequence_length(static_cast<unsigned char>(text[start])) != len ||
        !is_unicode_white_space(decode_at(text, start, len)))
      break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace lumo::text
