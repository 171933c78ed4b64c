#include "framework/gtk/x11.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace lumo::framework::x11 {

std::optional<bool> has_input_focus(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  GdkDisplay* gdk_display = gdk_window_get_display(window);
  Display* display = GDK_WINDOW_XDISPLAY(window);
  const ::Window own = GDK_WINDOW_XID(window);
  // The focus may be on another program's window, which can be destroyed while it is walked; under
  // GDK's default handler that X error would end the process. A walk that meets one counts as "not
  // focused".
  gdk_x11_display_error_trap_push(gdk_display);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  bool focused = false;
  while (focus != None && focus != PointerRoot) {
    if (focus == own) {
      focused = true;
      break;
    }
    ::Window root = None, parent = None;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return focused;
#else
  (void)window;
  return std::nullopt;
#endif
}

void move_to_current_desktop(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  if (window && GDK_IS_X11_WINDOW(window)) gdk_x11_window_move_to_current_desktop(window);
#else
  (void)window;
#endif
}

}  // namespace lumo::framework::x11
