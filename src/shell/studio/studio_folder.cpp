/*
 * Builds and checks paths inside the loki folder. loki_folder_path derives that folder from
 * APPDATA. is_safe_relative_name decides whether a name may be appended without leaving the
 * folder. append_relative_name then appends it, so callers check a name before appending it.
 */
#include "shell/studio/studio.hpp"

#include "shell/studio/text_files.hpp"


namespace lumo::studio {
namespace {

constexpr std::string_view kEnvNotFound = "environment variable not found";
constexpr std::string_view kEnvNotUnicode = "environment variable was not valid unicode: ";

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Result<std::filesystem::path> loki_folder_path() {
  const auto appdata = files::env_utf8("APPDATA");
  if (!appdata) return fail(std::string(kEnvNotFound));
  // The invalid value is shown lossily converted and in quotes.
  if (!is_valid_utf8(*appdata)) return fail(std::string(kEnvNotUnicode) + "\"" + lossy_utf8(*appdata) + "\"");
  return append_name(append_name(files::path_from_utf8(*appdata), "webcast_mate"), "loki");
}

std::filesystem::path append_relative_name(const std::filesystem::path& folder, std::string_view name) {
  // On POSIX a backslash is no separator, so it becomes "/" here. The appended path then splits
  // where is_safe_relative_name split it.
  if constexpr (std::filesystem::path::preferred_separator == '/') {
    std::string posix(name);
    for (char& c : posix)
      if (c == '\\') c = '/';
    return append_name(folder, posix);
  } else {
    return append_name(folder, name);
  }
}

// Examples: "" is true, "a/../b" false, "C:x" false, "..." true.
bool is_safe_relative_name(std::string_view name) {
  if (name.empty()) return true;
  if (is_separator(name[0])) return false;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      // Only a component that is exactly ".." is refused; "a..b" passes.
      if (name.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

}  // namespace lumo::studio
