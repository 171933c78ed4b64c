/*
 * Turns the page's list of key texts into Alt hotkeys registered with the global-shortcut service,
 * and turns later presses back into keydown events for the main page. set_global_hotkeys
 * normalises and de-duplicates the texts and parses each into a Hotkey. It then takes the
 * previously held set out of GlobalHotkeyState, unregisters it, registers the new hotkeys and
 * stores the ones the service accepted. on_global_shortcut maps a pressed hotkey's code back to a
 * one-character key through shortcut_code_to_key.
 */
#include "shell/hotkeys/hotkeys.hpp"

#include "common/text/white_space.hpp"
#include "common/utf8.hpp"

#include <utility>

namespace lumo::hotkeys {

namespace {

constexpr const char* kMainLabel = "main";

// The page key that `text` asks for, or nullopt when the element is dropped.
std::optional<char> normalise_key(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // A text is kept only when its first decoded character spans the whole trimmed text, so "ab" is
  // dropped here.
  if (utf8::decode(trimmed, 0).length != trimmed.size()) return std::nullopt;  // not exactly one character
  char c = trimmed.front();
  // Upper-case ASCII letters fold to lower case, so "A" and "a" become the same key.
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
  return std::nullopt;
}

}  // namespace

std::vector<Hotkey> GlobalHotkeyState::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(registered_, {});
}

void GlobalHotkeyState::replace(std::vector<Hotkey> hotkeys) {
  std::lock_guard lock(mutex_);
  registered_ = std::move(hotkeys);
}

json::Json to_json(const GlobalHotkeyResult& r) {
  json::Json j = json::Json::object();
  j["activeKeys"] = r.active_keys;
  j["failedKeys"] = r.failed_keys;
  return j;
}

std::string hotkey_text(char key) {
  if (key >= '0' && key <= '9') return std::string("alt+Digit") + key;
  return std::string("alt+Key") + static_cast<char>(key - 'a' + 'A');
}

Result<GlobalHotkeyResult> set_global_hotkeys(framework::GlobalShortcuts& service, GlobalHotkeyState& state,
                                              const std::vector<std::string>& keys) {
  std::string kept;
  // kept holds each accepted key once, in first-seen order. For example [" A", "a", "7", "x1"]
  // gives "a7": " A" trims and folds to a, "a" repeats it, and "x1" is two characters.
  for (const auto& element : keys)
    if (auto key = normalise_key(element); key && kept.find(*key) == std::string::npos) kept += *key;

  GlobalHotkeyResult result;
  std::vector<std::pair<char, Hotkey>> parsed;
  for (char key : kept) {
    // A text the parser rejects is reported as failed without calling the service.
    if (auto hotkey = framework::parse_hotkey(hotkey_text(key))) parsed.emplace_back(key, std::move(*hotkey));
    else result.failed_keys.emplace_back(1, key);
  }

  // take empties the state before the service is called, so the lock is not held during
  // unregistering or registering.
  if (auto previous = state.take(); !previous.empty())
    (void)service.unregister_hotkeys(previous);  // a failure is ignored: forgotten either way

  std::vector<Hotkey> registered;
  for (auto& [key, hotkey] : parsed) {
    if (service.register_hotkey(hotkey)) {
      registered.push_back(std::move(hotkey));
      result.active_keys.emplace_back(1, key);
    } else {
      result.failed_keys.emplace_back(1, key);
    }
  }
  // Only the hotkeys the service accepted are stored, so the next call unregisters exactly these.
  state.replace(std::move(registered));
  return result;
}

Result<GlobalHotkeyResult> set_global_hotkeys_command(framework::App& app, GlobalHotkeyState& state,
                                                      const std::vector<std::string>& keys) {
  auto* service = app.plugin<framework::GlobalShortcutPlugin>();
  if (!service) return fail("global shortcuts are not available");
  return set_global_hotkeys(*service, state, keys);
}

std::optional<std::string> shortcut_code_to_key(const Hotkey& hotkey) {
  const std::string_view code = hotkey.code;
  // Matched by exact length: "KeyQ" has four characters and "Digit5" has six.
  if (code.size() == 4 && code.starts_with("Key")) {
    char c = code[3];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::string(1, c);
  }
  if (code.size() == 6 && code.starts_with("Digit")) return std::string(1, code[5]);
  return std::nullopt;
}

void on_global_shortcut(framework::App& app, const Hotkey& hotkey, framework::ShortcutState state) {
  if (state != framework::ShortcutState::pressed) return;
  auto key = shortcut_code_to_key(hotkey);
  if (!key) return;
  auto main = app.get_window(kMainLabel);
  if (!main) return;
  // An unknown focus state counts as not focused, so the event is still sent.
  if (auto focused = main->has_keyboard_focus(); focused && *focused) return;
  // The key is written as a JSON string, which is also a valid JavaScript string literal, so it
  // arrives quoted and escaped.
  const std::string script = "document.dispatchEvent(new KeyboardEvent('keydown', { key: " +
                             json::write_compact(json::Json(*key)) + ", bubbles: true, cancelable: true }));";
  (void)main->eval(script);
}

}  // namespace lumo::hotkeys
