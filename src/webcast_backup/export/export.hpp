// The studio store export: the effect configuration of the studio's current camera source and
// its safe-area bitmaps, read from Webcast Mate's `WBStore` folder and packed by the backup
// archive.
//
// Read only and stateless: every call starts again from the environment and the studio's files.
#pragma once

#include "common/json/json.hpp"
#include "common/result.hpp"
#include "webcast_backup/archive/archive.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::backup {

// Returned when the store folder or one of its two store files is missing; the agent tells it
// from other failures by the words "Webcast Mate".
inline constexpr std::string_view kWebcastMateNotInstalled = "Webcast Mate chưa được cài đặt trên máy này.";

// The studio's folders and store files; each one appends a component to the one before.
struct StudioStorePaths {
  std::filesystem::path studio_root;        // base folder, then `webcast_mate`
  std::filesystem::path store_folder;       // then `WBStore`
  std::filesystem::path bitmap_folder;      // then `cameraImages`
  std::filesystem::path effect_store_file;  // store folder, then `effectConfigStore.json`
  std::filesystem::path source_store_file;  // store folder, then `sourceStore.json`
};

// The paths under `base_folder`. Nothing is checked.
StudioStorePaths studio_store_paths(const std::filesystem::path& base_folder);

// The base folder: APPDATA unchanged (also when empty); when it is unset or not UTF-8,
// USERPROFILE (empty when unset or not UTF-8), then `AppData`, then `Roaming`.
std::filesystem::path studio_base_folder();

// The whole export over the folders that the environment names: the archive bytes, or the first
// error met. Blocking (file system only).
Result<std::string> collect_webcast_mate_state();
// The same over given folders; `now` stamps the archive's entries.
Result<std::string> collect_webcast_mate_state(const StudioStorePaths& paths, std::time_t now = std::time(nullptr));

// The whole file as UTF-8 text, parsed as one JSON value keeping member order.
// Errors: "Không đọc được {path}: {system text}", "JSON lỗi ở {path}: {reader's text}".
Result<json::Json> read_json_file(const std::filesystem::path& path);

// The store inside a store document: the member `name` of an object holding it, else the whole
// document.
const json::Json& store_in_document(const json::Json& document, std::string_view name);

// Whether the file system that holds the file at `path` (an existing, canonical path) takes names
// that differ only in letter case for one name. Windows: always. Elsewhere it depends on the file
// system (vfat, a case-folding ext4 folder, a share), so the file is asked: the same name with its
// letter case swapped must lead to the same file. A name without letters counts as telling case apart.
bool file_system_folds_case(const std::filesystem::path& path);
using FoldsCase = bool (*)(const std::filesystem::path&);

// Selects the camera item of the current scene, its configuration and its safe-area bitmaps, and
// signs the configuration text and the bitmaps' bytes. Two candidates are one kept file when their
// canonical paths are equal, or equal once lower-cased where `folds_case` says so.
Result<EffectConfigBackup> build_effect_config_backup(const json::Json& effect_store, const json::Json& source_store,
                                                      const std::filesystem::path& studio_root,
                                                      const std::filesystem::path& bitmap_folder,
                                                      FoldsCase folds_case = file_system_folds_case);

// The first of the values (nullptr for absent) that yields a size: a positive integer as it is,
// a positive float or a text reading as one rounded half away from zero (capped at INT64_MAX).
// 0 when none does.
std::int64_t first_positive_number(const json::Json* first, const json::Json* second, const json::Json* third);

// Drops the extended-length prefix: `\\?\UNC\server\…` becomes `\\server\…`, `\\?\C:\…` becomes
// `C:\…`; other paths are returned unchanged.
std::filesystem::path simplify_verbatim_path(const std::filesystem::path& path);

// The name of `path` in the manifest: `\` and its part below `studio_root` with `\` separators
// when it lies under the root (whole components; drive letters in either case), else the whole
// path with `/` turned into `\`.
std::string relative_store_path(const std::filesystem::path& path, const std::filesystem::path& studio_root);
std::vector<std::string> collect_store_relative_paths(const std::vector<std::filesystem::path>& paths,
                                                      const std::filesystem::path& studio_root);

}  // namespace lumo::backup
