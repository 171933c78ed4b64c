// The desktop session bus, as the GTK backend meets it.
#pragma once

#include <chrono>

namespace lumo::framework::gtk {

// GTK and WebKit connect to the session bus synchronously and with no time limit (GTK's file-transfer
// portal, when the first web view is built), so a bus that takes connections but never answers would
// hold the main thread for good. This connects first, waiting at most `limit`: a bus that answers
// stays connected for those later uses; one that stays silent is left out for the rest of the
// process (DBUS_SESSION_BUS_ADDRESS then names no transport). Returns whether it connected.
bool settle_session_bus(std::chrono::milliseconds limit);

}  // namespace lumo::framework::gtk
