// The window commands: the calling window's close / minimize / toggle-maximize, and detached
// windows on further pages.
#pragma once

#include "common/result.hpp"
#include "framework/app.hpp"

#include <functional>
#include <optional>
#include <string>

namespace lumo::shell {

// Receives a command's answer once the window layer has carried the change out.
using BoolAnswer = std::function<void(Result<bool>)>;

Status win_close(framework::Window& window);
Status win_minimize(framework::Window& window);

// Answers the new maximized state once the window manager has applied it (it does so a few
// milliseconds after the request).
void win_toggle_maximize(framework::WindowPtr window, BoolAnswer answer);

struct DetachedWindowArgs {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
};

// The window settings for a detached window: trimmed and checked label and address, the title or
// "Detached", sizes within their limits, the address kind by scheme.
Result<framework::WindowConfig> detached_window_config(const DetachedWindowArgs& args);

// Opens (or re-opens) a detached window and answers true once it is built. A window that still
// holds the label is asked to close, and the new one is built as soon as the old one is gone.
void open_detached_window(framework::App& app, DetachedWindowArgs args, BoolAnswer answer);

// False when no window has the label; any open window may be closed this way.
Result<bool> close_detached_window(framework::App& app, const std::string& label);

}  // namespace lumo::shell
