// The splash window: its settings and the script that fills its blank page with the splash video,
// or a loading card when the video cannot play.
#pragma once

#include "framework/config.hpp"

#include <string>
#include <string_view>

namespace lumo::shell {

inline constexpr std::string_view splash_label = "splashscreen";
inline constexpr std::string_view splash_page = "about:blank";

// label "splashscreen", about:blank, "Loading", 420 by 260, frameless, transparent, no shadow, not
// resizable, not in the taskbar, always on top, centred; visible and focused from the start.
framework::WindowConfig splash_window_config();

// The script run once in the splash page; `webm_url` is the splash video's address (empty: the
// loading card at once).
std::string splash_script(std::string_view webm_url);

}  // namespace lumo::shell
