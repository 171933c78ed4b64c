// Windows: CreateProcessW with the arguments joined by the usual quoting rules; the handles are
// released at once and the installer's exit is never waited for.
#ifdef _WIN32
#include "shell/studio/file_manager.hpp"
#include "shell/update/update.hpp"

#include "common/win32_text.hpp"

#include <windows.h>

namespace lumo::shell {
namespace {

using win32::last_error_text;
using win32::widen;

constexpr std::string_view kMsiFailed = "Không chạy được trình cập nhật MSI: ";
constexpr std::string_view kLaunchFailed = "Không chạy được trình cập nhật: ";

std::string utf8_path(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// `application` null: the program is looked up the usual way from the command line's first word.
Status start(const wchar_t* application, const std::vector<std::string>& args) {
  std::wstring line = widen(studio::windows_command_line(args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return fail(last_error_text(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::string extension_of(const std::filesystem::path& path) {
  std::string ext = utf8_path(path.extension());
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

}  // namespace

// The temporary folder is per user on Windows.
Status prepare_download_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

Status launch_installer(const std::filesystem::path& installer) {
  const std::string path = utf8_path(installer);
  if (extension_of(installer) == "msi") {
    if (auto st = start(nullptr, {"msiexec", "/i", path, "/passive"}); !st)
      return fail(std::string(kMsiFailed) + st.error());
    return {};
  }
  if (auto st = start(installer.c_str(), {path}); !st) return fail(std::string(kLaunchFailed) + st.error());
  return {};
}

}  // namespace lumo::shell
#endif
