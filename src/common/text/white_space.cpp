/*
 * Strips Unicode White_Space code points from both ends of UTF-8 text, decoding one code point at
 * a time from each end.
 */
#include "common/text/white_space.hpp"

#include "common/utf8.hpp"

namespace lumo::text {

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto step = utf8::decode(text, 0);
    // Stops at the first invalid byte, so malformed UTF-8 is kept as text.
    if (!step.valid || !is_unicode_white_space(step.code_point)) break;
    text.remove_prefix(step.length);
  }
  while (!text.empty()) {
    // Walk back over at most three continuation bytes to the lead byte of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto step = utf8::decode(text, start);
    // A sequence that does not end exactly at the last byte, such as stray continuation bytes,
    // leaves the tail as text.
    if (!step.valid || start + step.length != text.size() || !is_unicode_white_space(step.code_point)) break;
    text.remove_suffix(step.length);
  }
  return text;
}

}  // namespace lumo::text
