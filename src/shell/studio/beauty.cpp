// The beauty-settings file `loki/data.json`, kept as opaque text, with one previous copy.
#include "shell/studio/studio.hpp"
#include "shell/studio/text_files.hpp"

namespace lumo::studio {
namespace {

constexpr std::string_view kDataFile = "data.json";
constexpr std::string_view kBackupFile = "data_backup.json";
// Fixed rather than unique: the commands run one at a time, and a leftover from a crash is simply
// overwritten by the next save.
constexpr std::string_view kTempFile = ".data.json.tmp";

}  // namespace

Result<std::string> read_beauty_file() {
  auto loki = loki_folder_path();
  if (!loki) return fail(loki.error());
  return read_text_file(append_name(*loki, kDataFile));
}

Status save_beauty_file(const std::string& data) {
  auto loki = loki_folder_path();
  if (!loki) return fail(loki.error());
  const auto data_path = append_name(*loki, kDataFile);

  // Best effort: without a readable previous text there is simply no backup.
  if (auto previous = read_text_file(data_path)) (void)write_file(append_name(*loki, kBackupFile), *previous);

  // Written beside and renamed over, so that a failed write never leaves data.json cut short.
  return replace_file(data_path, append_name(*loki, kTempFile), data);
}

}  // namespace lumo::studio
