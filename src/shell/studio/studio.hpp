// The studio application's local files: its beauty-settings file, its folders and filter packages.
//
// Everything works inside `webcast_mate/loki` under the folder that APPDATA names; nothing is cached
// between calls, and the studio's own folders are never created here.
#pragma once

#include "common/file_io.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumo::studio {

// The `loki` folder: APPDATA, then `webcast_mate`, then `loki`. Fails with the environment
// lookup's text when APPDATA is unset or not valid UTF-8. Existence is not checked.
Result<std::filesystem::path> loki_folder_path();

// True when appending `name` to a folder can only name that folder or something inside it: not
// rooted by "/" or "\", no drive prefix ("C:"), no ".." component (either separator).
bool is_safe_relative_name(std::string_view name);

using files::append_name;

// `folder` with a name that a page or an archive gave appended, "\" separating components as "/"
// does (both separate on Windows, where the name is appended unchanged).
std::filesystem::path append_relative_name(const std::filesystem::path& folder, std::string_view name);

// The text of `loki/data.json`, byte order mark included.
Result<std::string> read_beauty_file();

// Copies the current `data.json` to `data_backup.json` (when readable), then replaces `data.json`
// with `data` atomically: a failed write leaves the old content in place.
Status save_beauty_file(const std::string& data);

// Shows `loki/<file>` in the desktop's file manager: a file selected in its folder, or a folder.
Status open_folder(const std::string& file);

// Downloads a ZIP package from `url` and unpacks it into `loki/<file>` (which must exist), or
// into `subfolder` inside it.
Status update_filter_from_url(const std::string& file, const std::string& url,
                              const std::optional<std::string>& subfolder);

// The most that one package may unpack to.
inline constexpr std::uint64_t kMaxUnpackedTotal = std::uint64_t{4} << 30;

// Bytes that may still be written on the disk that holds `folder`.
Result<std::uint64_t> free_disk_space(const std::filesystem::path& folder);

// What unpacking may write: the files' declared sizes together must stay within `max_total` and
// within what `free_space` reports for the target folder (not checked when it fails).
struct UnpackLimits {
  std::uint64_t max_total = kMaxUnpackedTotal;
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space = free_disk_space;
};

// Unpacks the archive `bytes` into the existing folder `target`. Unsafe entries are skipped; every
// entry whose name does not end in "/" is a file, a symbolic-link entry too (its bytes, the link's
// target text, become the file's content: no link is made or followed). Each file lands under its
// final name only once its content and CRC-32 checked out. An archive over the limits is refused
// before anything is written.
Status unpack_package(std::span<const std::uint8_t> bytes, const std::filesystem::path& target,
                      const UnpackLimits& limits = {});

}  // namespace lumo::studio
