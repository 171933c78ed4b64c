// Windows: explorer, with "/select," for a file so that it opens the folder with the file selected.
#ifdef _WIN32
#include "shell/studio/file_manager.hpp"

#include <windows.h>

namespace lumo::studio {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string last_error_text(DWORD err) {
  wchar_t* buf = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (buf) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, buf, -1, nullptr, 0, nullptr, nullptr);
    text.resize(std::size_t(n > 0 ? n - 1 : 0));
    WideCharToMultiByte(CP_UTF8, 0, buf, -1, text.data(), n, nullptr, nullptr);
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text + " (os error " + std::to_string(err) + ")";
}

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
