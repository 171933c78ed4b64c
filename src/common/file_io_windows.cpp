// Windows file access through the wide API; paths are UTF-16 inside, UTF-8 at this interface.
#ifdef _WIN32
#include "common/file_io.hpp"

#include "common/utf8.hpp"
#include "common/text_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lumo::files {
namespace {

using win32::last_error_text;

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD when `lossy`, else the byte 0xFF (which
// no UTF-8 check accepts, and a lossy reading turns into one U+FFFD), so that a caller can tell
// such text from valid text.
std::string narrow(std::wstring_view w, bool lossy) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t c = char16_t(w[i]);
    // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && char16_t(w[i + 1]) >= 0xDC00 &&
        char16_t(w[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char16_t(w[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (lossy) {
        utf8::append(out, 0xFFFD);
      } else {
        out += char(0xFF);
      }
      continue;
    }
    utf8::append(out, c);
  }
  return out;
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::string os_error_text(int err) { return std::strerror(err); }

Result<std::string> read_file(const std::filesystem::path& path) {
  // The share modes let other handles read, write or delete the file while it is being read.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text(GetLastError()));
  std::string bytes;
  LARGE_INTEGER size{};
  // The size only sets the reservation; reading goes on until ReadFile reports 0 bytes at end of
  // file.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) bytes.reserve(std::size_t(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return fail(last_error_text(err));
    }
    if (n == 0) break;
    bytes.append(buf, n);
  }
  CloseHandle(h);
  return bytes;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win32::widen(std::string(text)));
}

std::string path_to_utf8(const std::filesystem::path& path) { return narrow(path.native(), true); }

std::optional<std::string> env_utf8(const char* name) {
  const wchar_t* value = _wgetenv(win32::widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  // Not lossy: an unpaired surrogate becomes the byte 0xFF rather than U+FFFD.
  return narrow(value, false);
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // Backup semantics: folders open too. No access rights are needed to ask for the name.
  HANDLE h = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text(GetLastError()));
  // Starts with a MAX_PATH buffer; a longer name sends the loop round once more with the size the
  // call reports.
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, name.data(), DWORD(name.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return fail(last_error_text(err));
    }
    // On success n is the length without the NUL, so n < size means it fit: with 260 slots and a
    // 300-character name the first call returns 301, the buffer grows to 301, and the second call
    // returns 300.
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n);  // too small: n is the size needed, the NUL included
  }
  CloseHandle(h);
  return std::filesystem::path(std::move(name));
}

Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_WRITE_THROUGH makes the call return only after the move has reached the disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(last_error_text(GetLastError()));
  return {};
}

void remove_file(const std::filesystem::path& path) { DeleteFileW(path.c_str()); }

Result<OutputFile> OutputFile::open(const std::filesystem::path& path, Mode mode, Failure* why) {
  // truncate_no_follow uses OPEN_ALWAYS, which neither truncates an existing file nor fails on
  // one; truncation waits until the handle is known not to be a reparse point.
  const DWORD disposition = mode == Mode::create_new ? CREATE_NEW : mode == Mode::truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
  // Without following: the reparse point itself is opened, and refused below.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (mode == Mode::truncate_no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // Other handles may read or delete the file while it is open, but not write to it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition, flags,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (why) {
      *why = (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) ? Failure::exists
             : (err == ERROR_FILENAME_EXCED_RANGE)                     ? Failure::name_too_long
                                                                       : Failure::other;
    }
    return fail(last_error_text(err));
  }
  if (mode == Mode::truncate_no_follow) {
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD err = ERROR_SUCCESS;
    // A reparse point at the name, such as a symbolic link, is refused with
    // ERROR_CANT_ACCESS_FILE; only after that check does SetEndOfFile at the new handle's position
    // 0 empty the file.
    if (!GetFileInformationByHandle(h, &info)) err = GetLastError();
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) err = ERROR_CANT_ACCESS_FILE;
    else if (!SetEndOfFile(h)) err = GetLastError();
    if (err != ERROR_SUCCESS) {
      CloseHandle(h);
      // Every failure after a successful open is reported as other.
      if (why) *why = Failure::other;
      return fail(last_error_text(err));
    }
  }
  return OutputFile(reinterpret_cast<std::intptr_t>(h));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // Closes the handle held before taking over the other's; -1 marks an object that holds none.
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
}

Status OutputFile::write_all(std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a DWORD length, so data goes out in pieces of at most 1 GiB: 3 GiB takes
    // three calls, and each call's count of bytes written is dropped from the front.
    const DWORD chunk = DWORD(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(as_handle(handle_), data.data(), chunk, &n, nullptr)) return fail(last_error_text(GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

Status OutputFile::flush_to_disk() {
  if (!FlushFileBuffers(as_handle(handle_))) return fail(last_error_text(GetLastError()));
  return {};
}

// Does nothing: on Windows the file keeps the access rules it inherits from its folder.
void OutputFile::copy_mode_from(const std::filesystem::path&) {}

Status OutputFile::close() {
  const BOOL ok = CloseHandle(as_handle(handle_));
  // Marked closed even when CloseHandle fails, so the destructor never closes the handle again.
  handle_ = -1;
  if (!ok) return fail(last_error_text(GetLastError()));
  return {};
}

}  // namespace lumo::files
#endif
