// Global shortcuts through keybinder (X11 key grabs on the root window).
#include "framework/global_shortcut.hpp"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <map>

namespace lumo::framework {

struct GlobalShortcutPlugin::Impl {
  ShortcutHandler handler;
  App* app = nullptr;
  bool ready = false;

  // keybinder's callback. `user` is this grab's pair from `callbacks`, which gives the plugin
  // state and the accelerator text handed to the handler.
  static void on_key(const char*, void* user) {
    auto* entry = static_cast<std::pair<Impl*, const std::string*>*>(user);
    if (entry->first->handler && entry->first->app) entry->first->handler(*entry->first->app, *entry->second);
  }
  // Each grab's callback data points at its own key; std::map keeps node addresses stable.
  std::map<std::string, std::unique_ptr<std::pair<Impl*, const std::string*>>> callbacks;
};

GlobalShortcutPlugin::GlobalShortcutPlugin(ShortcutHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

// Nothing can have been bound before init() set `ready`, so there is nothing to release.
GlobalShortcutPlugin::~GlobalShortcutPlugin() {
  if (!impl_->ready) return;
  for (const auto& entry : impl_->callbacks) keybinder_unbind_all(entry.first.c_str());
}

Status GlobalShortcutPlugin::init(App& app) {
  impl_->app = &app;
  keybinder_init();
  // Without this, CapsLock or NumLock held on swallows the key and the callback never fires.
  keybinder_set_use_cooked_accelerators(FALSE);
  impl_->ready = true;
  return {};
}

Status GlobalShortcutPlugin::register_shortcut(const std::string& accelerator) {
  if (!impl_->ready) return fail("global shortcuts are not initialised");
  // Checked before binding, so a second registration of the same text cannot replace a map entry
  // whose address keybinder already holds.
  if (impl_->callbacks.contains(accelerator)) return fail("shortcut " + accelerator + " is already registered");
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  // gtk_accelerator_parse leaves `key` at 0 for text it cannot parse.
  if (key == 0) return fail("invalid shortcut " + accelerator);
  auto data = std::make_unique<std::pair<Impl*, const std::string*>>(impl_.get(), nullptr);
  auto [it, inserted] = impl_->callbacks.emplace(accelerator, std::move(data));
  // The pair's text pointer can only be set after insertion, to the map's own key string, which
  // keeps its address until the entry is erased.
  it->second->second = &it->first;
  if (!keybinder_bind_full(accelerator.c_str(), &Impl::on_key, it->second.get(), nullptr)) {
    // Binding failed: drop the entry so the accelerator is not reported as registered and can be
    // tried again.
    impl_->callbacks.erase(it);
    return fail("shortcut " + accelerator + " is taken by another application");
  }
  return {};
}

Status GlobalShortcutPlugin::unregister_shortcut(const std::string& accelerator) {
  auto it = impl_->callbacks.find(accelerator);
  if (it == impl_->callbacks.end()) return fail("shortcut " + accelerator + " is not registered");
  keybinder_unbind_all(accelerator.c_str());
  impl_->callbacks.erase(it);
  return {};
}

bool GlobalShortcutPlugin::is_registered(const std::string& accelerator) const {
  return impl_->callbacks.contains(accelerator);
}

}  // namespace lumo::framework
