#include "webcast_backup/archive/archive.hpp"

#include "common/async/parallel.hpp"
#include "common/file_io.hpp"
#include "common/json/json.hpp"
#include "common/utf8.hpp"
#include "common/zip/zip_writer.hpp"

#include <algorithm>
#include <optional>
#include <thread>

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
  const std::size_t count = backup.file_paths.size();
  const bool have_bytes = backup.file_bytes.size() == count;
  // Names and bytes in list order, up to the first fault; the entries before it are still
  // compressed, since a fault of theirs comes first.
  std::vector<std::string> names;
  std::vector<std::string> read;
  std::optional<std::string> fault;
  names.reserve(count);
  for (const auto& path : backup.file_paths) {
    auto name = entry_name(path);
    if (!name) {
      fault = "Tên file không hợp lệ: " + path.string();
      break;
    }
    if (!have_bytes) {
      auto bytes = files::read_file(path);
      if (!bytes) {
        fault = "Không đọc được file " + path.string() + ": " + bytes.error();
        break;
      }
      read.push_back(std::move(*bytes));
    }
    names.push_back(std::move(*name));
  }
  const std::vector<std::string>& bytes = have_bytes ? backup.file_bytes : read;

  // Compression is most of the work: the entries are compressed at once, on this thread and on
  // threads of the pool for blocking work.
  std::vector<Result<zip::PreparedEntry>> entries(names.size(), fail(std::string()));
  auto compress = [&](std::size_t i) { entries[i] = zip::ZipWriter::prepare(names[i], bytes[i]); };
  const unsigned helpers = std::max(1u, std::thread::hardware_concurrency()) - 1;
  async::run_in_parallel(async::Runtime::global().blocking_pool(), helpers, entries.size(), compress);
  // The writer takes an entry and its bytes in one step, so refusing the entry and failing its
  // write are the same event here; the size limit is the one it can meet.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) return fail("Không ghi được " + names[i] + " vào zip: " + entries[i].error());
  }
  if (fault) return fail(std::move(*fault));

  // The compact writer cannot fail: bytes that are not UTF-8 are written as U+FFFD.
  auto manifest = zip::ZipWriter::prepare("config.json", backup_manifest(backup));
  if (!manifest) return fail("Không ghi được config.json vào zip: " + manifest.error());

  zip::ZipWriter writer(now);
  std::size_t archive_bytes = manifest->archive_bytes() + 22;
  for (const auto& entry : entries) archive_bytes += entry->archive_bytes();
  writer.reserve(archive_bytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto added = writer.add(std::move(*entries[i])); !added)
      return fail("Không ghi được " + names[i] + " vào zip: " + added.error());
  }
  if (auto added = writer.add(std::move(*manifest)); !added)
    return fail("Không ghi được config.json vào zip: " + added.error());
  auto archive = writer.finish();
  if (!archive) return fail("Không đóng được zip backup: " + archive.error());
  return archive;
}

}  // namespace lumo::backup
