/*
 * Joins a folder and a UTF-8 name as native path text, adding at most one separator.
 */
#include "common/file_io.hpp"

namespace lumo::files {

std::filesystem::path append_name(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path::string_type text = folder.native();
  // Either '/' or the platform's own separator counts as an ending one.
  if (!text.empty() && text.back() != '/' && text.back() != std::filesystem::path::preferred_separator) {
    text += std::filesystem::path::preferred_separator;
  }
  text += path_from_utf8(name).native();
  return std::filesystem::path(std::move(text));
}

}  // namespace lumo::files
