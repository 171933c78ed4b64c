/*
 * Reports whether an X11 window, or a window inside it, holds the X input focus, by climbing from
 * the focused window through its parents. It gives nullopt when the window is not an X11 window or
 * X11 support is not compiled in.
 */
#include "framework/backend_gtk_x11.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace lumo::framework::x11 {

std::optional<bool> has_input_focus(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  const ::Window own = GDK_WINDOW_XID(window);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  while (focus != None && focus != PointerRoot) {
    if (focus == own) return true;
    ::Window root = None, parent = None;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    // Reached a top-level window other than ours, so the focus is elsewhere.
    if (parent == root) return false;
    focus = parent;
  }
  return false;
#else
  (void)window;
  return std::nullopt;
#endif
}

}  // namespace lumo::framework::x11
