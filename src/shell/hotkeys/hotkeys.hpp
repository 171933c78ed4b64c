// Global hotkeys for the main page: Alt with a letter or a digit, reported to the page as key
// presses while the main window does not have the keyboard focus.
#pragma once

#include "common/json/json.hpp"
#include "common/result.hpp"
#include "framework/global_shortcut.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumo::hotkeys {

using framework::Hotkey;

// The hotkeys the last set_global_hotkeys registered, in registration order. Managed state,
// empty at start. The lock is held only to move the list in or out, which cannot fail, so it is
// never left broken.
class GlobalHotkeyState {
 public:
  // Takes the whole list out, leaving it empty.
  std::vector<Hotkey> take();
  void replace(std::vector<Hotkey> hotkeys);

 private:
  std::mutex mutex_;
  std::vector<Hotkey> registered_;
};

struct GlobalHotkeyResult {
  std::vector<std::string> active_keys;  // registered now, in the order of the request
  std::vector<std::string> failed_keys;  // asked for but not registered
};

// {"activeKeys":[…],"failedKeys":[…]}
json::Json to_json(const GlobalHotkeyResult& r);

// Replaces the held set with Alt plus each key of `keys` (after trimming and lower-casing; texts
// that are not one letter a-z or digit 0-9 are dropped, as are repeats). The previous set is
// unregistered first; the lock is never held while the service is called.
Result<GlobalHotkeyResult> set_global_hotkeys(framework::GlobalShortcuts& service, GlobalHotkeyState& state,
                                              const std::vector<std::string>& keys);

// The command: the service is the application's global-shortcut plugin.
Result<GlobalHotkeyResult> set_global_hotkeys_command(framework::App& app, GlobalHotkeyState& state,
                                                      const std::vector<std::string>& keys);

// "alt+KeyA" for "a", "alt+Digit7" for "7".
std::string hotkey_text(char key);

// The page key of the hotkey's code: "KeyQ" gives "q", "Digit5" gives "5", anything else nothing.
std::optional<std::string> shortcut_code_to_key(const Hotkey& hotkey);

// The service's event handler: a press becomes a synthetic keydown event in the page of "main"
// unless that window has the keyboard focus. Main thread.
void on_global_shortcut(framework::App& app, const Hotkey& hotkey, framework::ShortcutState state);

}  // namespace lumo::hotkeys
