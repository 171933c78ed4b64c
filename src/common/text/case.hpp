// Unicode case mapping.
#pragma once

#include <string>
#include <string_view>

namespace lumo::text {

// Every character lower-cased by Unicode's full mapping, independent of the locale: U+0130 becomes
// "i" and U+0307, a capital sigma at the end of a word the final sigma, every other character its
// simple lower-case mapping (KELVIN SIGN gives "k"). Invalid UTF-8 sequences become U+FFFD.
std::string to_lower_unicode(std::string_view text);

}  // namespace lumo::text
