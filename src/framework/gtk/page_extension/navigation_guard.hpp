// The web-process side of the top frame's navigations (navigation_guard.cpp).
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace lumo::framework::page_extension {

// Watches the top-level loads of every page that the extension sees.
void guard_navigation(WebKitWebExtension* extension);

}  // namespace lumo::framework::page_extension
