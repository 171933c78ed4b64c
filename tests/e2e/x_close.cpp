#include "x_close.hpp"

#include <X11/Xlib.h>

namespace lumo::test {

namespace {

int x_errors = 0;
int count_x_error(Display*, XErrorEvent*) { return ++x_errors, 0; }

}  // namespace

bool request_close(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  // The window may be gone by now; Xlib's default handler would end the test for that.
  x_errors = 0;
  XErrorHandler previous = XSetErrorHandler(count_x_error);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XSync(d, False);
  sent = sent && x_errors == 0;
  XCloseDisplay(d);
  XSetErrorHandler(previous);
  return sent;
}

}  // namespace lumo::test
