// Filter packages: a ZIP archive downloaded into memory and unpacked into a filter folder of `loki`.
#include "common/http/http.hpp"
#include "common/zip/zip.hpp"
#include "shell/studio/studio.hpp"
#include "shell/studio/text_files.hpp"

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace lumo::studio {
namespace {

constexpr std::string_view kDownloadFailed = "❌ Không tải được file: ";
constexpr std::string_view kBodyFailed = "❌ Không đọc được dữ liệu: ";
constexpr std::string_view kNoFilterFolder = "❌ Folder filter không tồn tại: ";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The entry's name as a relative path: components split at either separator, empty ones and every
// "." but a leading one dropped. Empty when nothing is left.
std::string relative_path(std::string_view name) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !is_separator(name[i])) continue;
    const std::string_view part = name.substr(start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    if (part == "." && !first) continue;
    first = false;
    if (!out.empty()) out += std::filesystem::path::preferred_separator;
    out += part;
  }
  return out;
}

Status create_folders(const std::filesystem::path& path) {
  if (has_nul(path)) return fail(std::string(kNulInName));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Opens a new file beside `target` under a name nobody else uses.
Result<std::pair<files::OutputFile, std::filesystem::path>> create_temp_beside(const std::filesystem::path& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string stem = "." + files::path_to_utf8(target.filename()) + ".part-";
  for (int attempt = 0;; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    auto temp = append_name(target.parent_path(), stem + suffix);
    auto why = files::OutputFile::Failure::other;
    auto file = files::OutputFile::open(temp, files::OutputFile::Mode::create_new, &why);
    if (file) return std::pair{std::move(*file), std::move(temp)};
    // A target name near the length limit leaves no room for ours: use a short one.
    if (why == files::OutputFile::Failure::name_too_long && stem.size() > 6) {
      stem = ".part-";
      continue;
    }
    if (why != files::OutputFile::Failure::exists || attempt > 8) return fail(file.error());
  }
}

// Unpacks one file entry into a file beside `target` and moves it into place only when the content
// checked out, so that a damaged entry never destroys the file it would replace.
Status unpack_file(const zip::ZipArchive& archive, const zip::ZipEntry& entry, const std::filesystem::path& target) {
  if (has_nul(target)) return fail(std::string(kNulInName));
  auto temp = create_temp_beside(target);
  if (!temp) return fail(temp.error());
  files::OutputFile& file = temp->first;
  const std::filesystem::path& temp_path = temp->second;

  // An existing file keeps its permissions, as it would when overwritten in place.
  file.copy_mode_from(target);
  Status st = archive.extract_to(entry, [&](std::span<const std::uint8_t> bytes) {
    return file.write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  });
  if (auto closed = file.close(); !closed && st) st = closed;
  if (st) st = files::rename_over(temp_path, target);
  if (!st) files::remove_file(temp_path);
  return st;
}

}  // namespace

Result<std::uint64_t> free_disk_space(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto space = std::filesystem::space(folder, ec);
  if (ec) return fail(ec.message());
  return std::uint64_t{space.available};
}

Status unpack_package(std::span<const std::uint8_t> bytes, const std::filesystem::path& target,
                      const UnpackLimits& limits) {
  auto archive = zip::ZipArchive::open(bytes);
  if (!archive) return fail(archive.error());
  const auto& entries = archive->entries();

  // Where each entry goes (empty: skipped), and what the files declare to unpack to. The sizes are
  // binding: the reader stops an entry whose content runs longer.
  std::vector<std::string> relatives(entries.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // A link entry is a file like any other: unpack_file writes its bytes into a new regular file,
    // so no link is ever made on disk for later entries to be written through.
    if (!is_safe_relative_name(entry.name)) continue;
    relatives[i] = relative_path(entry.name);
    if (relatives[i].empty() || entry.name.back() == '/') continue;
    total = entry.uncompressed_size > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressed_size;
  }
  if (total > limits.max_total) {
    return fail("ZIP archive too large: its files unpack to " + std::to_string(total) +
                " bytes, more than the limit of " + std::to_string(limits.max_total) + " bytes");
  }
  if (auto available = limits.free_space(target); available && total > *available) {
    return fail("Not enough disk space: the ZIP archive unpacks to " + std::to_string(total) + " bytes, only " +
                std::to_string(*available) + " bytes are free");
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (auto readable = archive->open_entry(entry); !readable) return fail(readable.error());
    const std::string& relative = relatives[i];
    if (relative.empty()) continue;
    const auto out = append_name(target, relative);
    if (entry.name.back() == '/') {
      if (auto st = create_folders(out); !st) return st;
      continue;
    }
    if (auto st = create_folders(out.parent_path()); !st) return st;
    if (auto st = unpack_file(*archive, entry, out); !st) return st;
  }
  return {};
}

Status update_filter_from_url(const std::string& file, const std::string& url,
                              const std::optional<std::string>& subfolder) {
  auto response = http::get(url);
  if (!response) return fail(std::string(kDownloadFailed) + response.error());
  if (!response->body) return fail(std::string(kBodyFailed) + response->body.error());
  const std::string& body = *response->body;

  auto loki = loki_folder_path();
  if (!loki) return fail(loki.error());
  // An unsafe name is reported as the page gave it.
  if (!is_safe_relative_name(file)) return fail(std::string(kNoFilterFolder) + files::path_to_utf8(append_name(*loki, file)));
  const auto filter_folder = append_relative_name(*loki, file);
  std::error_code ec;
  if (has_nul(filter_folder) || !std::filesystem::exists(filter_folder, ec)) {
    return fail(std::string(kNoFilterFolder) + files::path_to_utf8(filter_folder));
  }

  std::filesystem::path target = filter_folder;
  if (subfolder) {
    if (!is_safe_relative_name(*subfolder))
      return fail(std::string(kNoFilterFolder) + files::path_to_utf8(append_name(filter_folder, *subfolder)));
    target = append_relative_name(filter_folder, *subfolder);
  }
  if (auto created = create_folders(target); !created) return created;

  return unpack_package(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), target);
}

}  // namespace lumo::studio
