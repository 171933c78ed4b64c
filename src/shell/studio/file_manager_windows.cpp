// Windows: explorer, with "/select," for a file so that it opens the folder with the file selected.
#ifdef _WIN32
#include "shell/studio/file_manager.hpp"

#include "common/text_windows.hpp"

#include <windows.h>

namespace lumo::studio {
namespace {

using win32::last_error_text;
using win32::widen;

}  // namespace

Status show_in_file_manager(const std::filesystem::path& path, bool is_file) {
  const std::u8string u8 = path.u8string();
  const std::string target(u8.begin(), u8.end());
  std::vector<std::string> args{"explorer"};
  if (is_file) args.push_back("/select,");
  args.push_back(target);
  std::wstring line = widen(windows_command_line(args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No application name: the ordinary program search finds explorer.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return fail(last_error_text(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace lumo::studio
#endif
