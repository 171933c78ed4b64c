/*
 * Equal only at the same length, byte by byte after folding A-Z to lower case; other bytes must
 * match exactly.
 */
#include "common/strings.hpp"

namespace lumo {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace lumo
