/*
 * Compares dotted version strings by number. parse_version_parts turns text such as " v1.2.0" into
 * a list of numbers, and is_newer_version compares two such lists part by part, counting a missing
 * part as 0.
 */
#include "common/text/white_space.hpp"
#include "shell/update/update.hpp"

#include <algorithm>
#include <charconv>

namespace lumo::shell {

std::vector<std::uint64_t> parse_version_parts(std::string_view version) {
  std::string_view rest = text::trim_unicode_white_space(version);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    // Only a part's leading digits count, so "3-beta" gives 3. A part with no leading digit, or
    // one too large for 64 bits, gives 0.
    const auto digits_end = std::find_if(part.begin(), part.end(), [](char c) { return c < '0' || c > '9'; });
    std::uint64_t n = 0;
    if (digits_end != part.begin()) {
      const auto [end, ec] = std::from_chars(part.data(), part.data() + (digits_end - part.begin()), n);
      if (ec != std::errc()) n = 0;  // out of range
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
  return parts;
}

bool is_newer_version(std::string_view latest, std::string_view current) {
  const auto a = parse_version_parts(latest);
  const auto b = parse_version_parts(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    // The first differing part decides, so "1.10" is newer than "1.9", and "1.2" equals "1.2.0".
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace lumo::shell
