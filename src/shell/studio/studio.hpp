// The studio application's local files: its beauty-settings file, its folders and filter packages.
//
// Everything works inside `webcast_mate/loki` under the folder that APPDATA names; nothing is cached
// between calls, and the studio's own folders are never created here.
#pragma once

#include "common/file_io.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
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

// Unpacks the archive `bytes` into the existing folder `target`. Unsafe and symbolic-link entries
// are skipped; each file lands under its final name only once its content and CRC-32 checked out.
Status unpack_package(std::span<const std::uint8_t> bytes, const std::filesystem::path& target);

}  // namespace lumo::studio
