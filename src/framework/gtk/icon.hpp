// The application icon on GTK.
#pragma once

#include <string_view>
#include <vector>

namespace lumo::framework::gtk {

// Makes the PNG `images` (one picture at several sizes) the default icon of every window. Images
// that do not decode are skipped; none at all leaves GTK's default.
void set_default_window_icon(const std::vector<std::string_view>& images);

}  // namespace lumo::framework::gtk
