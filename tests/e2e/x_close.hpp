// Window requests sent straight to the X server (kept apart: Xlib's macros clash with gtest).
#pragma once

#include <string>

namespace lumo::test {

// What a window manager's close button does: WM_DELETE_WINDOW to the client window.
bool request_close(const std::string& display, unsigned long window);

}  // namespace lumo::test
