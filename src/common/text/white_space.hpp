// Unicode White_Space trimming of UTF-8 text.
#pragma once

#include <string_view>

namespace lumo::text {

// True for the code points with Unicode's White_Space property: U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t cp);

// `text` without White_Space code points at either end. Bytes that are not valid UTF-8 count as
// text, not as white space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace lumo::text
