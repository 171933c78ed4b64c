// Global shortcuts on Windows: RegisterHotKey on a message-only window of the main thread, whose
// WM_HOTKEY messages reach the handler from the thread's message loop.
#ifdef _WIN32
#include "framework/global_shortcut.hpp"

#include "common/text_windows.hpp"

#include <windows.h>

#include <map>
#include <optional>

namespace lumo::framework {
namespace {

constexpr const wchar_t* kWindowClass = L"lumo-global-shortcuts";

// Builds the text used in error messages, modifiers in a fixed order: control and shift with code
// "KeyK" gives "shift+control+KeyK".
std::string describe(const Hotkey& h) {
  std::string text;
  if (h.modifiers & Hotkey::shift) text += "shift+";
  if (h.modifiers & Hotkey::control) text += "control+";
  if (h.modifiers & Hotkey::alt) text += "alt+";
  if (h.modifiers & Hotkey::super) text += "super+";
  return text + h.code;
}

// Maps each modifier bit to its RegisterHotKey flag; a hotkey with no modifiers gives 0.
UINT modifier_flags(unsigned modifiers) {
  UINT flags = 0;
  if (modifiers & Hotkey::shift) flags |= MOD_SHIFT;
  if (modifiers & Hotkey::control) flags |= MOD_CONTROL;
  if (modifiers & Hotkey::alt) flags |= MOD_ALT;
  if (modifiers & Hotkey::super) flags |= MOD_WIN;
  return flags;
}

// The virtual-key code of a key code name.
std::optional<UINT> virtual_key(std::string_view code) {
  // Letter and digit virtual-key codes equal their ASCII capitals and digits, so the name's last
  // character is the code: "KeyQ" gives 'Q' and "Digit3" gives '3'.
  if (code.size() == 4 && code.starts_with("Key")) return UINT(code[3]);  // 'A'..'Z'
  if (code.size() == 6 && code.starts_with("Digit")) return UINT(code[5]);  // '0'..'9'
  // "Numpad7" gives VK_NUMPAD0 + 7.
  if (code.size() == 7 && code.starts_with("Numpad")) return UINT(VK_NUMPAD0 + (code[6] - '0'));
  // "F5" gives VK_F1 + 4; numbers outside 1..24 fall through to no key.
  if (code.size() >= 2 && code[0] == 'F') {
    const int n = std::stoi(std::string(code.substr(1)));
    if (n >= 1 && n <= 24) return UINT(VK_F1 + n - 1);
  }
  return std::nullopt;
}

}  // namespace

// Holds what the message window needs: the handler, the app and each registration under both the
// caller's Hotkey::id (the map key) and the Windows id.
struct GlobalShortcutPlugin::Impl {
  struct Registration {
    int id;
    Hotkey hotkey;
  };

  ShortcutHandler handler;
  App* app = nullptr;
  HWND window = nullptr;
  // Ids only grow and are never reused after unregistering, so once 0xBFFF ids have been handed
  // out every later registration fails.
  int next_id = 1;  // application hotkey ids are 0x0000..0xBFFF
  std::map<std::uint32_t, Registration> registrations;  // by Hotkey::id

  // WM_NCCREATE stores the Impl pointer passed as CreateWindowExW's last argument, so later
  // messages can find it; before that the user data is 0 and a hotkey is ignored.
  static LRESULT CALLBACK window_procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (msg == WM_HOTKEY) {
      // WM_HOTKEY's wparam is the id given to RegisterHotKey.
      if (auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) self->pressed(int(wparam));
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  // Searches linearly, because the map is keyed by Hotkey::id and not the Windows id; each Windows
  // id belongs to one registration, so the first match is the only one.
  void pressed(int id) {
    if (!handler || !app) return;
    for (const auto& [key, registration] : registrations) {
      if (registration.id != id) continue;
      const Hotkey hotkey = registration.hotkey;  // the handler may unregister it
      handler(*app, hotkey, ShortcutState::pressed);
      return;
    }
  }
};

GlobalShortcutPlugin::GlobalShortcutPlugin(ShortcutHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

// Without a window nothing can have been registered, since register_hotkey fails first; otherwise
// each hotkey is released before its window goes.
GlobalShortcutPlugin::~GlobalShortcutPlugin() {
  if (!impl_->window) return;
  for (const auto& [key, registration] : impl_->registrations) UnregisterHotKey(impl_->window, registration.id);
  DestroyWindow(impl_->window);
}

Status GlobalShortcutPlugin::init(App& app) {
  impl_->app = &app;
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Impl::window_procedure;
  wc.hInstance = module;
  wc.lpszClassName = kWindowClass;
  // A class left registered by an earlier init in this process is reused instead of failing.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail("RegisterClassExW: " + win32::last_error_text(GetLastError()));
  // HWND_MESSAGE makes a message-only window: never shown, yet it receives the WM_HOTKEY messages
  // posted to it.
  impl_->window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, impl_.get());
  if (!impl_->window) return fail("CreateWindowExW: " + win32::last_error_text(GetLastError()));
  return {};
}

// Checks in order: initialised, not yet registered under this Hotkey::id, a known key, an id left.
// The id is consumed only when Windows accepts the hotkey.
Status GlobalShortcutPlugin::register_hotkey(const Hotkey& hotkey) {
  if (!impl_->window) return fail("global shortcuts are not initialised");
  const std::string text = describe(hotkey);
  if (impl_->registrations.contains(hotkey.id)) return fail("hotkey " + text + " is already registered");
  const auto vk = virtual_key(hotkey.code);
  if (!vk) return fail("invalid hotkey " + text);
  if (impl_->next_id > 0xBFFF) return fail("too many hotkeys");
  const int id = impl_->next_id;
  // MOD_NOREPEAT keeps a held key from sending repeated WM_HOTKEY messages.
  if (!RegisterHotKey(impl_->window, id, modifier_flags(hotkey.modifiers) | MOD_NOREPEAT, *vk)) {
    return fail("hotkey " + text + " is taken by another application: " + win32::last_error_text(GetLastError()));
  }
  ++impl_->next_id;
  impl_->registrations.emplace(hotkey.id, Impl::Registration{id, hotkey});
  return {};
}

// Unregisters every known hotkey in the list even when some are unknown; the result carries only
// the first unknown one's error.
Status GlobalShortcutPlugin::unregister_hotkeys(const std::vector<Hotkey>& hotkeys) {
  Status result;
  for (const auto& hotkey : hotkeys) {
    auto it = impl_->registrations.find(hotkey.id);
    if (it == impl_->registrations.end()) {
      if (result) result = fail("hotkey " + describe(hotkey) + " is not registered");
      continue;
    }
    UnregisterHotKey(impl_->window, it->second.id);
    impl_->registrations.erase(it);
  }
  return result;
}

bool GlobalShortcutPlugin::is_registered(const Hotkey& hotkey) const { return impl_->registrations.contains(hotkey.id); }

}  // namespace lumo::framework
#endif
