#include "shell/studio/file_manager.hpp"
#include "shell/studio/studio.hpp"
#include "shell/studio/text_files.hpp"

#include <system_error>

namespace lumo::studio {
namespace {

constexpr std::string_view kNotFound = "Không tim thấy folder/file: ";

}  // namespace

Status open_folder(const std::string& file) {
  auto loki = loki_folder_path();
  if (!loki) return fail(loki.error());
  // An unsafe name is refused, as the page gave it, before anything is looked up or started.
  if (!is_safe_relative_name(file)) return fail(std::string(kNotFound) + files::path_to_utf8(append_name(*loki, file)));
  const auto path = append_relative_name(*loki, file);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (has_nul(path) || ec || !std::filesystem::exists(status)) return fail(std::string(kNotFound) + files::path_to_utf8(path));
  return show_in_file_manager(path, std::filesystem::is_regular_file(status));
}

}  // namespace lumo::studio
