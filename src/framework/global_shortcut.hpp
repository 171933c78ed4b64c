// Global shortcuts: system-wide key grabs whose presses reach a handler on the main thread.
#pragma once

#include "common/result.hpp"
#include "framework/app.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::framework {

// One key combination: a set of modifiers and a key named by its W3C UI Events code.
struct Hotkey {
  enum Modifier : unsigned { shift = 1, control = 2, alt = 4, super = 8 };
  unsigned modifiers = 0;
  std::string code;      // "KeyA".."KeyZ", "Digit0".."Digit9", "F1".."F24", "Numpad0".."Numpad9"
  std::uint32_t id = 0;  // derived from the modifiers and the code: equal combinations, equal ids
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// The text form: modifiers (shift, control or ctrl, alt or option, super or meta or cmd; any case)
// and one key code, joined by '+': "alt+KeyA", "shift+alt+Digit7", "control+F1".
Result<Hotkey> parse_hotkey(std::string_view text);

enum class ShortcutState { pressed, released };

// Called on the main thread with the hotkey as it was registered.
using ShortcutHandler = std::function<void(App& app, const Hotkey& hotkey, ShortcutState state)>;

// What a caller needs of the service: registering and unregistering hotkeys.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails when the combination is taken, by another program or by an earlier registration.
  virtual Status register_hotkey(const Hotkey& hotkey) = 0;
  // Unregisters all of them in one call; fails (after doing the rest) if one was not registered.
  virtual Status unregister_hotkeys(const std::vector<Hotkey>& hotkeys) = 0;
  virtual bool is_registered(const Hotkey& hotkey) const = 0;
};

// The service as a plugin. The X11 backend grabs the keys on the root window; key grabs deliver
// the press, so its handler sees presses only. Main thread only, after init.
class GlobalShortcutPlugin final : public Plugin, public GlobalShortcuts {
 public:
  static constexpr const char* kName = "global-shortcut";

  explicit GlobalShortcutPlugin(ShortcutHandler handler);
  ~GlobalShortcutPlugin() override;
  std::string name() const override { return kName; }
  Status init(App& app) override;

  Status register_hotkey(const Hotkey& hotkey) override;
  Status unregister_hotkeys(const std::vector<Hotkey>& hotkeys) override;
  bool is_registered(const Hotkey& hotkey) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::framework
