#include "shell/studio/file_manager.hpp"
#include "shell/studio/studio.hpp"
#include "shell/studio/text_files.hpp"

#include <sys/stat.h>

namespace lumo::studio {
namespace {

constexpr std::string_view kNotFound = "Không tim thấy folder/file: ";

}  // namespace

Status open_folder(const std::string& file) {
  auto loki = loki_folder_path();
  if (!loki) return fail(loki.error());
  const auto path = append_name(*loki, file);
  // An unsafe name is refused before anything is looked up or started.
  if (!is_safe_relative_name(file)) return fail(std::string(kNotFound) + path.string());
  struct stat st {};
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return fail(std::string(kNotFound) + path.string());
  return show_in_file_manager(path, S_ISREG(st.st_mode));
}

}  // namespace lumo::studio
