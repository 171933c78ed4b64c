// X11 specifics of the GTK backend, in their own file: Xlib's macros (Status, Window, None)
// clash with the framework's names.
#pragma once

#include <gdk/gdk.h>

#include <optional>

namespace lumo::framework::x11 {

// Whether the X input focus is on `window` or on a window inside it; nullopt when `window` is
// null or not an X11 window.
std::optional<bool> has_input_focus(GdkWindow* window);

// Asks the window manager to move `window` to the desktop the user is on (a window manager may
// refuse to activate a window on another one). Nothing for a null or non-X11 window.
void move_to_current_desktop(GdkWindow* window);

}  // namespace lumo::framework::x11
