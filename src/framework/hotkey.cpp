/*
 * Parses text such as "ctrl+shift+KeyA" into a Hotkey. Every '+'-separated part but the last must
 * be a modifier name, whose bit is ORed into the modifiers, and the last must be a known key code,
 * matched case-insensitively. The id packs the modifiers above bit 16 and the code's index below
 * it.
 */
#include "framework/global_shortcut.hpp"

#include "common/strings.hpp"

#include <array>

namespace lumo::framework {

namespace {

// The key codes the service knows, in a fixed order: a code's place is part of the hotkey's id.
const std::vector<std::string>& known_codes() {
  // Order sets the indices: KeyA–KeyZ are 0–25, Digit0–9 26–35, F1–F24 36–59, Numpad0–9 60–69.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> c;
    for (char l = 'A'; l <= 'Z'; ++l) c.push_back(std::string("Key") + l);
    for (char d = '0'; d <= '9'; ++d) c.push_back(std::string("Digit") + d);
    for (int f = 1; f <= 24; ++f) c.push_back("F" + std::to_string(f));
    for (char d = '0'; d <= '9'; ++d) c.push_back(std::string("Numpad") + d);
    return c;
  }();
  return codes;
}

std::optional<unsigned> modifier(std::string_view name) {
  struct Name {
    std::string_view text;
    unsigned bit;
  };
  static constexpr std::array<Name, 9> names{{{"shift", Hotkey::shift},
                                              {"control", Hotkey::control},
                                              {"ctrl", Hotkey::control},
                                              {"alt", Hotkey::alt},
                                              {"option", Hotkey::alt},
                                              {"super", Hotkey::super},
                                              {"meta", Hotkey::super},
                                              {"cmd", Hotkey::super},
                                              {"command", Hotkey::super}}};
  // Aliases share a bit, so "ctrl+control+KeyA" gives the same hotkey as "ctrl+KeyA".
  for (const auto& n : names)
    if (iequals_ascii(name, n.text)) return n.bit;
  return std::nullopt;
}

}  // namespace

Result<Hotkey> parse_hotkey(std::string_view text) {
  auto invalid = [&] { return fail("invalid hotkey `" + std::string(text) + "`"); };
  Hotkey h;
  std::string_view rest = text;
  for (;;) {
    const auto plus = rest.find('+');
    const std::string_view part = rest.substr(0, plus);
    // An empty text, a leading or trailing '+', or "++" all fail here.
    if (part.empty()) return invalid();
    if (plus == std::string_view::npos) {
      const auto& codes = known_codes();
      for (std::size_t i = 0; i < codes.size(); ++i) {
        if (!iequals_ascii(part, codes[i])) continue;
        // Keeps the canonical spelling, so "keya" is stored as "KeyA".
        h.code = codes[i];
        // For example, "ctrl+KeyC" gives control << 16 | 2.
        h.id = static_cast<std::uint32_t>(h.modifiers << 16 | i);
        return h;
      }
      return invalid();
    }
    auto bit = modifier(part);
    if (!bit) return invalid();
    h.modifiers |= *bit;
    rest.remove_prefix(plus + 1);
  }
}

}  // namespace lumo::framework
