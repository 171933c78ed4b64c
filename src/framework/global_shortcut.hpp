// Global shortcuts: system-wide key grabs whose presses reach a handler on the main thread.
#pragma once

#include "common/result.hpp"
#include "framework/app.hpp"

#include <functional>
#include <memory>
#include <string>

namespace lumo::framework {

// Called on the main thread with the accelerator text as it was registered.
using ShortcutHandler = std::function<void(App& app, const std::string& accelerator)>;

class GlobalShortcutPlugin final : public Plugin {
 public:
  explicit GlobalShortcutPlugin(ShortcutHandler handler);
  ~GlobalShortcutPlugin() override;
  std::string name() const override { return "global-shortcut"; }
  Status init(App& app) override;

  // Accelerators in GTK syntax: "<Alt>a", "<Alt>5". Main thread only, after init.
  // Fails when the text does not parse or another client holds the key.
  Status register_shortcut(const std::string& accelerator);
  Status unregister_shortcut(const std::string& accelerator);
  bool is_registered(const std::string& accelerator) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::framework
