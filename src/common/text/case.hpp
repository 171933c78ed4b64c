// Unicode case mapping.
#pragma once

#include <string>
#include <string_view>

namespace lumo::text {

// The full Unicode lower-case mapping of every character (KELVIN SIGN gives "k", U+0130 gives
// "i̇"). Invalid UTF-8 sequences become U+FFFD first.
std::string to_lower_unicode(std::string_view text);

}  // namespace lumo::text
