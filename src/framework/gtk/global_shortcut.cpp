// Global shortcuts through keybinder (X11 key grabs on the root window).
#include "framework/global_shortcut.hpp"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <map>

namespace lumo::framework {

namespace {

// The GTK accelerator of a hotkey: "<Alt>a", "<Shift><Alt>7", "<Control>F1", "<Alt>KP_7".
std::string accelerator(const Hotkey& h) {
  // Modifiers are appended in a fixed order, so one combination always yields one string; that
  // string keys the grab map, which is how duplicates and unregistering are found.
  std::string a;
  if (h.modifiers & Hotkey::shift) a += "<Shift>";
  if (h.modifiers & Hotkey::control) a += "<Control>";
  if (h.modifiers & Hotkey::alt) a += "<Alt>";
  if (h.modifiers & Hotkey::super) a += "<Super>";
  const std::string_view code = h.code;
  // "KeyA" becomes 'A' - 'A' + 'a' = "a"; "Digit7" keeps "7"; "Numpad7" becomes "KP_7".
  if (code.starts_with("Key")) a += static_cast<char>(code[3] - 'A' + 'a');
  else if (code.starts_with("Digit")) a += code.substr(5);
  else if (code.starts_with("Numpad")) a += "KP_" + std::string(code.substr(6));
  else a += code;  // F1..F24
  return a;
}

}  // namespace

struct GlobalShortcutPlugin::Impl {
  // Callback data handed to keybinder: the owner pointer lets the static on_key reach the handler
  // and the app.
  struct Grab {
    Impl* owner;
    Hotkey hotkey;
  };

  ShortcutHandler handler;
  App* app = nullptr;
  bool ready = false;
  // Each grab's callback data is its own node; std::map keeps node addresses stable.
  std::map<std::string, std::unique_ptr<Grab>> grabs;  // by accelerator

  // Presses arriving before init has set the app, or with an empty handler, are dropped; only
  // pressed is ever reported.
  static void on_key(const char*, void* user) {
    auto* grab = static_cast<Grab*>(user);
    Impl* self = grab->owner;
    if (!self->handler || !self->app) return;
    const Hotkey hotkey = grab->hotkey;  // the handler may unregister it
    self->handler(*self->app, hotkey, ShortcutState::pressed);
  }
};

GlobalShortcutPlugin::GlobalShortcutPlugin(ShortcutHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

GlobalShortcutPlugin::~GlobalShortcutPlugin() {
  // Without init, keybinder was never initialised and nothing was bound.
  if (!impl_->ready) return;
  for (const auto& entry : impl_->grabs) keybinder_unbind_all(entry.first.c_str());
}

Status GlobalShortcutPlugin::init(App& app) {
  impl_->app = &app;
  keybinder_init();
  // Without this, CapsLock or NumLock held on swallows the key and the callback never fires.
  keybinder_set_use_cooked_accelerators(FALSE);
  impl_->ready = true;
  return {};
}

Status GlobalShortcutPlugin::register_hotkey(const Hotkey& hotkey) {
  if (!impl_->ready) return fail("global shortcuts are not initialised");
  const std::string accel = accelerator(hotkey);
  if (impl_->grabs.contains(accel)) return fail("hotkey " + accel + " is already registered");
  guint key = 0;
  GdkModifierType mods{};
  // An accelerator GTK cannot read leaves key at 0, e.g. a code outside the listed families that
  // was passed through verbatim.
  gtk_accelerator_parse(accel.c_str(), &key, &mods);
  if (key == 0) return fail("invalid hotkey " + accel);
  // The node is stored before binding so its address can be the callback data; a refused bind
  // removes it again.
  auto [it, inserted] = impl_->grabs.emplace(accel, std::make_unique<Impl::Grab>(Impl::Grab{impl_.get(), hotkey}));
  if (!keybinder_bind_full(accel.c_str(), &Impl::on_key, it->second.get(), nullptr)) {
    impl_->grabs.erase(it);
    return fail("hotkey " + accel + " is taken by another application");
  }
  return {};
}

Status GlobalShortcutPlugin::unregister_hotkeys(const std::vector<Hotkey>& hotkeys) {
  Status result;
  for (const auto& hotkey : hotkeys) {
    auto it = impl_->grabs.find(accelerator(hotkey));
    if (it == impl_->grabs.end()) {
      // Only the first missing hotkey's error is kept; the rest of the list is still unbound.
      if (result) result = fail("hotkey " + accelerator(hotkey) + " is not registered");
      continue;
    }
    // Drops every keybinder handler for this accelerator before the node that held its callback
    // data is freed.
    keybinder_unbind_all(it->first.c_str());
    impl_->grabs.erase(it);
  }
  return result;
}

bool GlobalShortcutPlugin::is_registered(const Hotkey& hotkey) const {
  return impl_->grabs.contains(accelerator(hotkey));
}

}  // namespace lumo::framework
