#include "webcast_backup/archive/archive.hpp"

#include "common/file_io.hpp"
#include "common/json/json.hpp"
#include "common/utf8.hpp"
#include "common/zip/zip_writer.hpp"

namespace lumo::backup {

namespace {

// The bare file name as UTF-8, or nullopt when the path ends in no name ("/", "..", "C:").
std::optional<std::string> entry_name(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string text = name.string();
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string backup_manifest(const EffectConfigBackup& backup) {
  json::Json manifest = json::Json::object();
  manifest["content"] = backup.content;
  manifest["files"] = backup.files;
  manifest["sign"] = backup.sign;
  return json::write_compact(manifest);
}

Result<std::string> build_backup_zip(const EffectConfigBackup& backup, std::time_t now) {
  zip::ZipWriter writer(now);
  for (const auto& path : backup.file_paths) {
    const auto name = entry_name(path);
    if (!name) return fail("Tên file không hợp lệ: " + path.string());
    auto bytes = files::read_file(path);
    if (!bytes) return fail("Không đọc được file " + path.string() + ": " + bytes.error());
    // The writer takes an entry and its bytes in one step, so refusing the entry and failing its
    // write are the same event here; the size limit is the one it can meet.
    if (auto added = writer.add(*name, *bytes); !added) return fail("Không ghi được " + *name + " vào zip: " + added.error());
  }
  // The compact writer cannot fail: bytes that are not UTF-8 are written as U+FFFD.
  const std::string manifest = backup_manifest(backup);
  if (auto added = writer.add("config.json", manifest); !added)
    return fail("Không ghi được config.json vào zip: " + added.error());
  auto archive = writer.finish();
  if (!archive) return fail("Không đóng được zip backup: " + archive.error());
  return archive;
}

}  // namespace lumo::backup
