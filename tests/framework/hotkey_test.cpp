/*
 * Checks parse_hotkey against lists of good and bad strings, and checks that the id of a parsed
 * hotkey follows the combination of modifiers and key, not the spelling or order used to write it.
 */
#include "framework/global_shortcut.hpp"

#include <gtest/gtest.h>

namespace lumo::framework {
namespace {

TEST(ParseHotkey, ReadsModifiersAndOneCode) {
  struct Case {
    const char* text;
    unsigned modifiers;
    const char* code;
  };
  // Modifier names match in any case and have aliases (option is alt, cmd is super). The code
  // comes back in its canonical case, so "ALT+keyz" gives KeyZ.
  const Case ok[] = {
      {"alt+KeyA", Hotkey::alt, "KeyA"},
      {"ALT+keyz", Hotkey::alt, "KeyZ"},
      {"alt+Digit7", Hotkey::alt, "Digit7"},
      {"shift+ctrl+alt+super+F24", Hotkey::shift | Hotkey::control | Hotkey::alt | Hotkey::super, "F24"},
      {"option+cmd+Numpad0", Hotkey::alt | Hotkey::super, "Numpad0"},
      {"F1", 0, "F1"},
  };
  for (const auto& c : ok) {
    auto h = parse_hotkey(c.text);
    ASSERT_TRUE(h) << c.text << ": " << h.error();
    EXPECT_EQ(h->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(h->code, c.code) << c.text;
  }
  // Every rejected string must fail with the same message form, which quotes the input as given.
  for (const char* bad : {"", "alt", "alt+", "+KeyA", "alt++KeyA", "hyper+KeyA", "alt+Key", "alt+KeyAA", "alt+F25",
                          "alt+Digit10", "alt+KeyA+alt", "alt+a"}) {
    auto h = parse_hotkey(bad);
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error(), std::string("invalid hotkey `") + bad + "`");
  }
}

TEST(ParseHotkey, IdsAreEqualExactlyForEqualCombinations) {
  EXPECT_EQ(parse_hotkey("alt+KeyA")->id, parse_hotkey("Alt+keya")->id);
  EXPECT_EQ(parse_hotkey("ctrl+alt+KeyA")->id, parse_hotkey("alt+control+KeyA")->id);
  EXPECT_NE(parse_hotkey("alt+KeyA")->id, parse_hotkey("alt+KeyB")->id);
  EXPECT_NE(parse_hotkey("alt+KeyA")->id, parse_hotkey("shift+alt+KeyA")->id);
  // Digit1 and Numpad1 are distinct codes, so their ids differ.
  EXPECT_NE(parse_hotkey("alt+Digit1")->id, parse_hotkey("alt+Numpad1")->id);
}

}  // namespace
}  // namespace lumo::framework
