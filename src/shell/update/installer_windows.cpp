// Windows: the installer is written to a file created new and reopened for reading with only read
// sharing, so that nobody can change, rename or remove it until it has started; CreateProcessW
// with the arguments joined by the usual quoting rules; the process handles are released at once
// and the installer's exit is never waited for.
#ifdef _WIN32
#include "shell/studio/file_manager.hpp"
#include "shell/update/update.hpp"

#include "common/text_windows.hpp"

#include <windows.h>

#include <algorithm>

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

// GetTempPathW names the folder whether or not it exists; prepare_download_folder creates it.
Result<std::filesystem::path> update_download_folder() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.assign(n, L'\0');
    n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n == 0 || n > buf.size()) return fail(last_error_text(GetLastError()));
  buf.resize(n);
  return std::filesystem::path(buf) / L"lumo_custom_updater";
}

// The temporary folder is per user on Windows.
Status prepare_download_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

SavedInstaller::~SavedInstaller() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<SavedInstaller> save_installer(const std::filesystem::path& path, std::string_view bytes) {
  const std::wstring name = path.wstring();
  if (!DeleteFileW(name.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return fail(last_error_text(GetLastError()));
  // CREATE_NEW fails on anything at the name, a link included; no sharing while it is written.
  HANDLE out = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (out == INVALID_HANDLE_VALUE) return fail(last_error_text(GetLastError()));
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), chunk, &written, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(out);
      return fail(last_error_text(error));
    }
    bytes.remove_prefix(written);
  }
  if (!CloseHandle(out)) return fail(last_error_text(GetLastError()));
  // Read sharing only: writers, renames and deletes are refused while this handle is open. The
  // content is read back through it, so a file swapped in before it opened fails the digest.
  HANDLE in = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (in == INVALID_HANDLE_VALUE) return fail(last_error_text(GetLastError()));
  return SavedInstaller(path, reinterpret_cast<std::intptr_t>(in));
}

Result<std::string> read_saved_installer(const SavedInstaller& installer) {
  const HANDLE in = reinterpret_cast<HANDLE>(installer.handle());
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(in, start, nullptr, FILE_BEGIN)) return fail(last_error_text(GetLastError()));
  std::string content;
  std::string buf(1 << 16, '\0');
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
      return fail(last_error_text(GetLastError()));
    if (n == 0) return content;
    content.append(buf.data(), n);
  }
}

// Started by path while the held handle keeps the file as it was read.
Status launch_installer(const SavedInstaller& installer) {
  const std::string path = utf8_path(installer.path());
  if (extension_of(installer.path()) == "msi") {
    if (auto st = start(nullptr, {"msiexec", "/i", path, "/passive"}); !st)
      return fail(std::string(kMsiFailed) + st.error());
    return {};
  }
  if (auto st = start(installer.path().c_str(), {path}); !st) return fail(std::string(kLaunchFailed) + st.error());
  return {};
}

}  // namespace lumo::shell
#endif
