// Whole-file reading with the platform's own error texts, and joining a name onto a folder.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace lumo::files {

// The platform's text for an errno value (strerror).
std::string os_error_text(int err);

// The whole file's bytes; the error is the platform's text (a folder gives "Is a directory").
Result<std::string> read_file(const std::filesystem::path& path);

// `folder`, one separator unless it already ends in one, then `name` unchanged (an empty folder
// gives `name` alone, a relative path).
std::filesystem::path append_name(const std::filesystem::path& folder, std::string_view name);

}  // namespace lumo::files
