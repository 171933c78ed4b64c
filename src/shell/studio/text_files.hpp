// File helpers for the studio commands. Errors are the platform's own texts (strerror), passed
// through to the pages unchanged.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace lumo::studio {

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNulInName = "file name contained an unexpected NUL byte";

// A name from a page or an archive may hold a NUL byte, which would cut the path short at the
// system call (".." + NUL + "x" would become ".."): such paths name nothing.
inline bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::filesystem::path::string_type::npos;
}

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view text);

// The platform's text for an errno value.
std::string os_error_text(int err);

// The whole file as UTF-8 text.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `data` into it.
Status write_file(const std::filesystem::path& path, std::string_view data);

// Writes `data` to `temp` (created or truncated), flushes it to disk and renames it over `path`.
// On failure `temp` is removed (when this call created or opened it) and `path` is untouched.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view data);

}  // namespace lumo::studio
