#include "webcast_backup/archive/archive.hpp"

#include "common/async/parallel.hpp"
#include "common/file_io.hpp"
#include "common/json/json.hpp"
#include "common/utf8.hpp"
#include "common/zip/zip_writer.hpp"

#include <algorithm>
#include <optional>
#include <span>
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

// The bytes of files read and compressed at once: as many as the largest file, and never fewer
// than this, so that a store of small files has them all in flight.
constexpr std::uint64_t kParallelBudgetFloor = std::uint64_t{32} << 20;
// An archive never grows past this: larger ones need ZIP64, which is not written.
constexpr std::uint64_t kLargestArchive = 0xFFFFFFFFu;

// The size the file system reports, for planning only; 0 when it cannot tell (the read then fails).
std::uint64_t size_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::string read_error(const std::filesystem::path& path, const std::string& error) {
  return "Không đọc được file " + path.string() + ": " + error;
}
std::string write_error(const std::string& name, const std::string& error) {
  return "Không ghi được " + name + " vào zip: " + error;
}

// Consecutive kept files and their entry names.
struct Files {
  std::span<const std::filesystem::path> paths;
  std::span<const std::string> names;
  std::size_t size() const { return paths.size(); }
};

// One file: read, then compressed into the archive; its bytes are dropped on return.
Status add_file(zip::ZipWriter& writer, const Files& run) {
  auto bytes = files::read_file(run.paths[0]);
  if (!bytes) return fail(read_error(run.paths[0], bytes.error()));
  // The writer takes an entry and its bytes in one step, so refusing the entry and failing its
  // write are the same event here; the size limit is the one it can meet.
  if (auto added = writer.add(run.names[0], *bytes); !added) return fail(write_error(run.names[0], added.error()));
  return {};
}

// Several files, each read and compressed on its own thread (this one and the pool for blocking
// work), then added in order; each file's bytes are dropped once compressed, each entry once added.
// The first fault in list order wins.
Status add_files_at_once(zip::ZipWriter& writer, const Files& run) {
  std::vector<Result<zip::PreparedEntry>> entries(run.size(), fail(std::string()));
  auto compress = [&](std::size_t i) {
    auto bytes = files::read_file(run.paths[i]);
    if (!bytes) {
      entries[i] = fail(read_error(run.paths[i], bytes.error()));
      return;
    }
    entries[i] = zip::ZipWriter::prepare(run.names[i], *bytes);
    if (!entries[i]) entries[i] = fail(write_error(run.names[i], entries[i].error()));
  };
  const unsigned helpers = std::max(1u, std::thread::hardware_concurrency()) - 1;
  async::run_in_parallel(async::Runtime::global().blocking_pool(), helpers, run.size(), compress);
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (!entries[i]) return fail(std::move(entries[i].error()));
    if (auto added = writer.add(std::move(*entries[i])); !added) return fail(write_error(run.names[i], added.error()));
  }
  return {};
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
  // The names first: a path without one ends the list there, after the faults of the files before it.
  std::vector<std::string> names;
  std::optional<std::string> fault;
  names.reserve(backup.file_paths.size());
  for (const auto& path : backup.file_paths) {
    auto name = entry_name(path);
    if (!name) {
      fault = "Tên file không hợp lệ: " + path.string();
      break;
    }
    names.push_back(std::move(*name));
  }
  const std::size_t count = names.size();
  std::vector<std::uint64_t> sizes(count);
  for (std::size_t i = 0; i < count; ++i) sizes[i] = size_on_disk(backup.file_paths[i]);

  // The compact writer cannot fail: bytes that are not UTF-8 are written as U+FFFD.
  const std::string manifest = backup_manifest(backup);
  zip::ZipWriter writer(now);
  std::uint64_t room = zip::ZipWriter::archive_bound("config.json", manifest.size()) + 22;
  for (std::size_t i = 0; i < count; ++i) room += zip::ZipWriter::archive_bound(names[i], sizes[i]);
  // Room for the whole archive at once, so that it is never moved; only the pages written are taken.
  writer.reserve(static_cast<std::size_t>(std::min(room, kLargestArchive)));

  // Files are read and compressed in runs whose sizes together stay within the budget, so that
  // the memory in use stays near the largest file plus the archive; a run of one is compressed
  // straight into the archive.
  const std::uint64_t largest = count == 0 ? 0 : *std::max_element(sizes.begin(), sizes.end());
  const std::uint64_t budget = std::max(largest, kParallelBudgetFloor);
  for (std::size_t first = 0; first < count;) {
    std::size_t end = first + 1;
    std::uint64_t run_bytes = sizes[first];
    while (end < count && run_bytes + sizes[end] <= budget) run_bytes += sizes[end++];
    const Files run{std::span(backup.file_paths).subspan(first, end - first),
                    std::span<const std::string>(names).subspan(first, end - first)};
    if (auto added = run.size() == 1 ? add_file(writer, run) : add_files_at_once(writer, run); !added)
      return fail(std::move(added.error()));
    first = end;
  }
  if (fault) return fail(std::move(*fault));

  if (auto added = writer.add("config.json", manifest); !added)
    return fail("Không ghi được config.json vào zip: " + added.error());
  auto archive = writer.finish();
  if (!archive) return fail("Không đóng được zip backup: " + archive.error());
  return archive;
}

}  // namespace lumo::backup
