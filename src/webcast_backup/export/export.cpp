#include "webcast_backup/export/export.hpp"

#include "common/text/case.hpp"

#include "common/crypto/crypto.hpp"
#include "common/file_io.hpp"
#include "common/strings.hpp"
#include "common/text/white_space.hpp"
#include "common/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_set>

namespace lumo::backup {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// An environment variable's value, or nullopt when it is unset or not UTF-8.
std::optional<std::string> environment_text(const char* name) {
  auto value = files::env_utf8(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// The path as UTF-8 text; what is not valid Unicode becomes U+FFFD.
std::string path_text(const fs::path& path) { return files::path_to_utf8(path); }

// Whether the file system reports an entry there (links followed). A NUL byte would cut the
// path short at the system call, so such a path names nothing.
bool entry_exists(const fs::path& path) {
  if (path.native().find(fs::path::value_type{0}) != fs::path::string_type::npos) return false;
  std::error_code ec;
  return fs::exists(path, ec);
}

// A value's member, or nullptr when the value is absent, not an object or lacks it.
// Keys are compared whole: a NUL inside one is part of it.
const Json* member(const Json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

const Json* object_member(const Json* value, std::string_view key) {
  const Json* m = member(value, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const std::string* text_member(const Json* value, std::string_view key) {
  const Json* m = member(value, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The member's text trimmed of Unicode white space, when it is a text that is not blank.
std::optional<std::string> trimmed_text_member(const Json* value, std::string_view key) {
  const std::string* text = text_member(value, key);
  if (text == nullptr) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

struct CameraItem {
  const std::string* scene_key;
  const Json* item;
};

// Camera items of every scene in order, those in `data` before those in `data2`.
std::vector<CameraItem> collect_camera_items(const Json& source_store) {
  std::vector<CameraItem> cameras;
  const Json* scenes = object_member(&source_store, "sceneSource");
  if (scenes == nullptr) return cameras;
  for (auto scene = scenes->begin(); scene != scenes->end(); ++scene) {
    for (const char* part : {"data", "data2"}) {
      const Json* items = object_member(&scene.value(), part);
      if (items == nullptr) continue;
      for (const Json& item : *items) {
        const std::string* type = text_member(&item, "type");
        if (type != nullptr && *type == "camera") cameras.push_back({&scene.key(), &item});
      }
    }
  }
  return cameras;
}

// The current scene's first camera, else the first camera; nullptr when there is none.
const Json* select_camera_item(const Json& source_store) {
  const auto cameras = collect_camera_items(source_store);
  if (cameras.empty()) return nullptr;
  const std::string* current = text_member(&source_store, "currentScene");
  if (current != nullptr && !current->empty()) {
    for (const auto& camera : cameras) {
      if (*camera.scene_key == *current) return camera.item;
    }
  }
  return cameras.front().item;
}

std::optional<std::string> select_config_id(const Json* camera, const Json& effect_store, const Json* configs) {
  if (auto id = trimmed_text_member(camera, "effectConfigId")) return id;
  if (const Json* links = object_member(&effect_store, "configLinks")) {
    for (const Json& link : *links) {
      if (auto id = trimmed_text_member(&link, "configId")) return id;
    }
  }
  if (configs != nullptr && !configs->empty()) return configs->begin().key();
  return std::nullopt;
}

std::int64_t round_size(double value) {
  const double rounded = std::round(value);  // halves away from zero
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point text: an optional sign, then digits with an optional fraction and
// exponent (".5" and "5." included), or inf, infinity, nan in any letter case. Nothing may follow.
std::optional<double> parse_float_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (iequals_ascii(text, "inf") || iequals_ascii(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals_ascii(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  std::size_t leading_zeros = 0, int_digits = 0, frac_digits = 0, frac_zeros = 0;
  bool significant = false;
  for (; i < text.size() && is_digit(text[i]); ++i, ++int_digits) {
    if (!significant && text[i] == '0') ++leading_zeros;
    else significant = true;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i, ++frac_digits) {
      if (!significant && text[i] == '0') ++frac_zeros;
      else significant = true;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    const std::size_t start = i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  if (!significant) return negative ? -0.0 : 0.0;

  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: infinity when the first significant digit stands above the
    // units, else zero.
    const long magnitude = int_digits > leading_zeros ? static_cast<long>(int_digits - leading_zeros) + exponent
                                                      : exponent - static_cast<long>(frac_zeros);
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The size that one value yields, or nullopt when it is to be skipped.
std::optional<std::int64_t> size_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n == 0) return std::nullopt;
      return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(n);
    }
    case Json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      if (n <= 0) return std::nullopt;
      return n;
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (d > 0) return round_size(d);
      return std::nullopt;
    }
    case Json::value_t::string: {
      const auto d = parse_float_text(text::trim_unicode_white_space(value.get_ref<const std::string&>()));
      if (d && *d > 0) return round_size(*d);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// True when `name`, appended to `folder`, still lies inside it once `.` and `..` are resolved:
// relative, without a root or drive, and not leading above the folder. A NUL byte would cut the
// path short at the system call, so such a name names nothing.
bool stays_inside_folder(const fs::path& folder, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  const fs::path relative{std::string(name)};
  if (relative.has_root_name() || relative.has_root_directory()) return false;
  const fs::path inside = (folder / relative).lexically_normal().lexically_relative(folder.lexically_normal());
  return !inside.empty() && inside != "." && *inside.begin() != "..";
}

// The safe-area bitmap candidates, in order of preference.
std::vector<fs::path> bitmap_candidates(const Json* config_safe_area, const Json* item_safe_area, std::int64_t width,
                                        std::int64_t height, const std::string& config_id,
                                        const fs::path& bitmap_folder) {
  std::vector<fs::path> candidates;
  for (const Json* area : {config_safe_area, item_safe_area}) {
    for (const char* key : {"emptyBitmapFile", "actualBitmapFile"}) {
      if (auto text = trimmed_text_member(area, key)) candidates.emplace_back(*text);
    }
  }
  if (width > 0 && height > 0) {
    candidates.push_back(
        files::append_name(bitmap_folder, std::to_string(width) + "_" + std::to_string(height) + "_empty_bitmap.png"));
  }
  // The config id comes from the store: it may name a subfolder, but not lead out of the folder.
  const std::string actual = config_id + "_actual_bitmap.png";
  if (stays_inside_folder(bitmap_folder, actual)) candidates.push_back(files::append_name(bitmap_folder, actual));
  return candidates;
}

// The name of `path` with the letter case of its letters swapped (ASCII; else lower-cased), or
// nullopt when it has no letter that case could change.
[[maybe_unused]] std::optional<fs::path> other_case_name(const fs::path& path) {
  std::string name = path.filename().string();
  bool changed = false;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A'), changed = true;
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a'), changed = true;
  }
  if (!changed) {
    if (!utf8::is_valid(name)) return std::nullopt;
    std::string lower = text::to_lower_unicode(name);
    if (lower == name) return std::nullopt;
    name = std::move(lower);
  }
  return path.parent_path() / fs::path(name);
}

// Existing candidates in canonical, simplified form; one per file, at its first place. The key of
// a file is its path as it is, or lower-cased where its file system folds letter case.
std::vector<fs::path> keep_candidates(const std::vector<fs::path>& candidates, FoldsCase folds_case) {
  std::vector<fs::path> kept;
  std::unordered_set<std::string> keys;
  for (const auto& candidate : candidates) {
    if (!entry_exists(candidate)) continue;
    auto resolved = files::canonical_path(candidate);
    const fs::path canonical = resolved ? std::move(*resolved) : candidate;
    fs::path simplified = simplify_verbatim_path(canonical);
    std::string key = path_text(simplified);
    if (folds_case(canonical)) key = text::to_lower_unicode(key);
    if (!keys.insert(std::move(key)).second) continue;
    kept.push_back(std::move(simplified));
  }
  return kept;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Path components as [begin, end) ranges of the text; a leading separator is a component of
// its own (an empty range at 0), repeated separators count as one.
struct Component {
  std::size_t begin, end;
};

std::vector<Component> split_components(std::string_view text) {
  std::vector<Component> parts;
  if (!text.empty() && is_separator(text[0])) parts.push_back({0, 0});
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i > begin) parts.push_back({begin, i});
  }
  return parts;
}

bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

bool same_component(std::string_view a, std::string_view b, bool first) {
  if (first && is_drive(a) && is_drive(b)) return iequals_ascii(a, b);
  return a == b;
}

std::string backslashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace

StudioStorePaths studio_store_paths(const fs::path& base_folder) {
  StudioStorePaths paths;
  paths.studio_root = files::append_name(base_folder, "webcast_mate");
  paths.store_folder = files::append_name(paths.studio_root, "WBStore");
  paths.bitmap_folder = files::append_name(paths.store_folder, "cameraImages");
  paths.effect_store_file = files::append_name(paths.store_folder, "effectConfigStore.json");
  paths.source_store_file = files::append_name(paths.store_folder, "sourceStore.json");
  return paths;
}

fs::path studio_base_folder() {
  if (auto appdata = environment_text("APPDATA")) return files::path_from_utf8(*appdata);
  const fs::path profile = files::path_from_utf8(environment_text("USERPROFILE").value_or(std::string()));
  return files::append_name(files::append_name(profile, "AppData"), "Roaming");
}

Result<std::string> collect_webcast_mate_state() { return collect_webcast_mate_state(studio_store_paths(studio_base_folder())); }

Result<std::string> collect_webcast_mate_state(const StudioStorePaths& paths, std::time_t now) {
  for (const fs::path* required : {&paths.store_folder, &paths.effect_store_file, &paths.source_store_file}) {
    if (!entry_exists(*required)) return fail(std::string(kWebcastMateNotInstalled));
  }
  auto effect_document = read_json_file(paths.effect_store_file);
  if (!effect_document) return fail(std::move(effect_document.error()));
  auto source_document = read_json_file(paths.source_store_file);
  if (!source_document) return fail(std::move(source_document.error()));
  auto backup = build_effect_config_backup(store_in_document(*effect_document, "effectConfigStore"),
                                           store_in_document(*source_document, "sourceStore"), paths.studio_root,
                                           paths.bitmap_folder);
  if (!backup) return fail(std::move(backup.error()));
  return build_backup_zip(*backup, now);
}

Result<Json> read_json_file(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return fail("Không đọc được " + path_text(path) + ": " + text.error());
  if (!utf8::is_valid(*text)) return fail("Không đọc được " + path_text(path) + ": " + std::string(kNotUtf8));
  auto document = json::parse_json(*text);
  if (!document) return fail("JSON lỗi ở " + path_text(path) + ": " + document.error());
  return document;
}

const Json& store_in_document(const Json& document, std::string_view name) {
  const Json* store = member(&document, name);
  return store != nullptr ? *store : document;
}

bool file_system_folds_case([[maybe_unused]] const fs::path& path) {
#ifdef _WIN32
  return true;
#else
  const auto other = other_case_name(path);
  if (!other) return false;
  std::error_code ec;
  return fs::equivalent(path, *other, ec) && !ec;
#endif
}

Result<EffectConfigBackup> build_effect_config_backup(const Json& effect_store, const Json& source_store,
                                                      const fs::path& studio_root, const fs::path& bitmap_folder,
                                                      FoldsCase folds_case) {
  const Json* camera = select_camera_item(source_store);
  const Json* configs = object_member(&effect_store, "configs");
  const auto config_id = select_config_id(camera, effect_store, configs);
  if (!config_id) return fail("Không tìm thấy effect config trong WBStore.");
  const Json* config = member(configs, *config_id);
  if (config == nullptr) return fail("Không tìm thấy config " + *config_id + ".");

  EffectConfigBackup backup;
  // The compact writer cannot fail: the store was read as valid UTF-8.
  backup.content = "{\"config\":" + json::write_compact(*config) + "}";

  const Json* config_safe_area = member(config, "safeArea");
  const Json* payload = member(camera, "payload");
  const Json* item_safe_area = member(member(payload, "effect1"), "safeArea");
  const std::int64_t width = first_positive_number(member(config_safe_area, "width"),
                                                   member(item_safe_area, "width"), member(payload, "width"));
  const std::int64_t height = first_positive_number(member(config_safe_area, "height"),
                                                    member(item_safe_area, "height"), member(payload, "height"));

  backup.file_paths =
      keep_candidates(bitmap_candidates(config_safe_area, item_safe_area, width, height, *config_id, bitmap_folder),
                      folds_case);
  backup.files = collect_store_relative_paths(backup.file_paths, studio_root);

  Json digests = Json::array();
  digests.push_back(crypto::sha1_hex(backup.content));
  // One file in memory at a time; the archive reads each again.
  for (const auto& path : backup.file_paths) {
    auto bytes = files::read_file(path);
    if (!bytes) return fail("Không đọc được bitmap " + path_text(path) + ": " + bytes.error());
    digests.push_back(crypto::sha1_hex(*bytes));
  }
  backup.sign = crypto::sha1_hex(json::write_compact(digests));
  return backup;
}

std::int64_t first_positive_number(const Json* first, const Json* second, const Json* third) {
  for (const Json* value : {first, second, third}) {
    if (value == nullptr) continue;
    if (auto size = size_of(*value)) return *size;
  }
  return 0;
}

fs::path simplify_verbatim_path(const fs::path& path) {
  // Works on the native form so that a name which is not valid Unicode still names its file.
  using String = fs::path::string_type;
  static const String unc_prefix = fs::path(R"(\\?\UNC\)").native();
  static const String verbatim_prefix = fs::path(R"(\\?\)").native();
  const String& text = path.native();
  if (text.starts_with(unc_prefix)) return fs::path(fs::path(R"(\\)").native() + text.substr(unc_prefix.size()));
  if (text.starts_with(verbatim_prefix)) return fs::path(text.substr(verbatim_prefix.size()));
  return path;
}

std::string relative_store_path(const fs::path& path, const fs::path& studio_root) {
  const std::string text = path_text(simplify_verbatim_path(path));
  const std::string root = path_text(simplify_verbatim_path(studio_root));
  const auto path_parts = split_components(text);
  const auto root_parts = split_components(root);
  bool under_root = root_parts.size() <= path_parts.size();
  for (std::size_t i = 0; under_root && i < root_parts.size(); ++i) {
    const auto& p = path_parts[i];
    const auto& r = root_parts[i];
    under_root = same_component(std::string_view(text).substr(p.begin, p.end - p.begin),
                                std::string_view(root).substr(r.begin, r.end - r.begin), i == 0);
  }
  if (!under_root) return backslashes(text);
  const std::size_t rest_begin = root_parts.empty() ? 0 : path_parts[root_parts.size() - 1].end;
  std::string rest = backslashes(std::string_view(text).substr(rest_begin));
  const std::size_t first = rest.find_first_not_of('\\');
  return "\\" + (first == std::string::npos ? std::string() : rest.substr(first));
}

std::vector<std::string> collect_store_relative_paths(const std::vector<fs::path>& paths, const fs::path& studio_root) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& path : paths) names.push_back(relative_store_path(path, studio_root));
  return names;
}

}  // namespace lumo::backup
