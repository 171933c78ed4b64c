// Showing a path in the desktop's file manager. One backend per platform:
// file_manager_linux.cpp (freedesktop FileManager1 over D-Bus, else xdg-open) and
// file_manager_windows.cpp (explorer).
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace lumo::studio {

// Starts the file manager without waiting for it: a file is shown selected in its folder, a folder
// is opened. Fails with the process start's own text; a start that comes after an unanswered
// request on the desktop bus (Linux) is only logged, as the caller has been answered by then.
Status show_in_file_manager(const std::filesystem::path& path, bool is_file);

// Joins arguments into one Windows command line: an argument that is empty or holds a space or a
// tab goes in double quotes; quotes inside are escaped with the backslashes before them doubled.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace lumo::studio
