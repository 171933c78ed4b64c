// Whole-file reading with the platform's own error texts.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>

namespace lumo::files {

// The platform's text for an errno value (strerror).
std::string os_error_text(int err);

// The whole file's bytes; the error is the platform's text (a folder gives "Is a directory").
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace lumo::files
