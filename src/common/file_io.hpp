// File access and paths, one implementation per platform (file_io_linux.cpp, file_io_windows.cpp).
// Paths cross this interface as UTF-8 text; error texts are the platform's own.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::files {

// The C library's text for an errno value (strerror).
std::string os_error_text(int err);

// The whole file's bytes; the error is the platform's text (on POSIX a folder gives "Is a directory").
Result<std::string> read_file(const std::filesystem::path& path);

// `folder`, one separator unless it already ends in one, then `name` unchanged (an empty folder
// gives `name` alone, a relative path). `name` is UTF-8.
std::filesystem::path append_name(const std::filesystem::path& folder, std::string_view name);

// A path from UTF-8 text (on Windows the bytes are never read in the ANSI code page); invalid
// sequences become U+FFFD there, and stay as they are on POSIX.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text; what is not valid Unicode becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// An environment variable's value, or nullopt when it is unset. On Windows it is read as UTF-16
// and given as UTF-8 (an unpaired surrogate gives the byte 0xFF, never valid UTF-8); on POSIX the
// bytes are given as they are.
std::optional<std::string> env_utf8(const char* name);

// The canonical path: absolute, links resolved, letter case as stored. On Windows the file
// system's final path in the extended-length form (`\\?\C:\…`, `\\?\UNC\…`).
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Renames `from` over `to`, replacing a file there.
Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a failure is ignored.
void remove_file(const std::filesystem::path& path);

// A file open for writing; closed when dropped.
class OutputFile {
 public:
  enum class Mode {
    truncate,            // created or truncated
    truncate_no_follow,  // the same, but a link at the name is refused, never followed
    create_new,          // created; fails when the name exists
  };
  enum class Failure { other, exists, name_too_long };

  // `why` (when given) tells an existing name or a name too long from other failures.
  static Result<OutputFile> open(const std::filesystem::path& path, Mode mode, Failure* why = nullptr);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  Status write_all(std::string_view data);
  // Flushes the written data to the disk.
  Status flush_to_disk();
  // Best effort: gives the file the permission bits of `existing` when that is a regular file
  // (POSIX; the folder's inherited access rules apply on Windows).
  void copy_mode_from(const std::filesystem::path& existing);
  // Closes now, reporting the error a delayed write may only show here.
  Status close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a descriptor (POSIX) or a HANDLE (Windows); -1 when closed
};

}  // namespace lumo::files
