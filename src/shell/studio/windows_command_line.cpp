// Kept platform-neutral so that the quoting rules are tested everywhere.
#include "shell/studio/file_manager.hpp"

namespace lumo::studio {

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
      } else {
        if (c == '"') line.append(backslashes + 1, '\\');
        backslashes = 0;
      }
      line += c;
    }
    // Backslashes before the closing quote would escape it.
    if (quote) {
      line.append(backslashes, '\\');
      line += '"';
    }
  }
  return line;
}

}  // namespace lumo::studio
