/*
 * Checks parse_version_parts and is_newer_version, the numeric version handling behind the
 * updater's decision to install. Parsing trims blanks and leading lower-case 'v's, splits on '.',
 * reads each part's leading decimal digits (0 when there are none or they overflow 64 bits) and
 * drops trailing zeros, leaving at least {0}; comparison works on these part lists.
 */
#include "shell/update/update.hpp"

#include <gtest/gtest.h>

namespace lumo::shell {
namespace {

using Parts = std::vector<std::uint64_t>;

TEST(UpdateVersion, ParsesParts) {
  struct Case {
    const char* in;
    Parts out;
  };
  // Worked example: "1. 2.3" splits into "1", " 2" and "3"; the middle part has no leading digit,
  // so it is 0, giving {1, 0, 3}, while "1. 2" gives {1, 0}, trimmed to {1}.
  const Case cases[] = {
      {"v1.2.0", {1, 2}},
      {"11.0.0-beta", {11}},
      {"1.2.3-rc.4", {1, 2, 3, 4}},
      {"1..2", {1, 0, 2}},
      {"", {0}},
      {"V2", {0}},
      {"v", {0}},
      {" \t vvv3.1\n", {3, 1}},
      {"\xC2\xA0" "2.5\xE3\x80\x80", {2, 5}},  // U+00A0 and U+3000 are white space
      {"12rc3.rc3", {12}},
      {"1. 2", {1}},  // a part that begins with a blank has no digits
      {"1. 2.3", {1, 0, 3}},
      {".5", {0, 5}},
      {"0.0.0", {0}},
      {"1.0.0.0.5", {1, 0, 0, 0, 5}},
      {"007.010", {7, 10}},
      {"18446744073709551615.1", {18446744073709551615ull, 1}},
      {"18446744073709551616.1", {0, 1}},  // too big for 64 bits
      {"2.-1", {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_parts(c.in), c.out) << '"' << c.in << '"';
}

TEST(UpdateVersion, ComparesNumerically) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // Trailing zeros make "11.0" equal to "11.0.0", and "-beta" adds nothing, so neither is newer;
  // "1.10" beats "1.9.9" since 10 > 9; "V12" parses to {0}, so it is never newer.
  const Case cases[] = {
      {"11.0.1", "11.0.0", true},  {" 11.0.1 ", "11.0.0", true}, {"11.0", "11.0.0", false},
      {"v11.0.0", "11.0.0", false}, {"11.0.0-beta", "11.0.0", false}, {"11", "11.0.0", false},
      {"1.10", "1.9.9", true},     {"2", "1.99.99", true},       {"1.2.3", "v1.2.4", false},
      {"1.2.4", "v1.2.3", true},   {"11.0.0.1", "11.0.0", true}, {"11.0.0", "11.0.0.1", false},
      {"garbage", "0.0.0", false}, {"V12", "11.0.0", false},     {"18446744073709551615", "1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer) << c.latest << " over " << c.current;
}

}  // namespace
}  // namespace lumo::shell
