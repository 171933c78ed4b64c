// The custom updater: the manifest fetch, version comparison, and the check_custom_update and
// run_custom_update commands. Both commands block the calling thread for their downloads.
#pragma once

#include "common/crypto/crypto.hpp"
#include "common/json/json.hpp"
#include "common/http/http.hpp"
#include "common/result.hpp"
#include "framework/app.hpp"
#include "shell/update/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::shell {

// ---- Manifest and versions ----

// Fetches and reads the manifest at `manifest_url` (trimmed, https only). The manifest comes back
// as read (untrimmed) with `version` and `url` not blank; errors are the page's texts
// ("Manifest updater trả về HTTP 404", ...).
Result<CustomUpdateManifest> fetch_update_manifest(std::string_view manifest_url);

// GET of an address already checked to be https, with redirects that may not leave https; the
// body of a reply outside 2xx is not read.
Result<http::Response> get_over_https(const std::string& href);

// The version as numbers: trimmed, leading lower-case 'v's dropped, split at every '.', each part's
// leading ASCII digits (0 when none or too big for 64 bits), trailing zeros dropped but one kept.
// "v1.2.0" gives [1, 2], "1..2" gives [1, 0, 2], "" gives [0].
std::vector<std::uint64_t> parse_version_parts(std::string_view version);

// True when `latest` is strictly newer than `current` (a missing number counts as 0).
bool is_newer_version(std::string_view latest, std::string_view current);

// ---- check_custom_update ----

struct CustomUpdateCheck {
  std::string current_version;
  std::string latest_version;         // trimmed
  bool has_update = false;
  std::string url;                    // trimmed, not checked
  std::optional<std::string> sha256;  // trimmed; empty when the manifest held only blanks
  std::optional<std::string> notes;   // unchanged
};

// {"currentVersion":…,"latestVersion":…,"hasUpdate":…,"url":…,"sha256":…|null,"notes":…|null}
json::Json to_json(const CustomUpdateCheck& check);

// Whether the manifest names a newer version than the application's; downloads nothing else.
Result<CustomUpdateCheck> check_custom_update(framework::App& app, const std::string& manifest_url);

// ---- run_custom_update ----

inline constexpr std::string_view kNoInstallerSha256 = "Manifest updater thiếu field `sha256`.";

using crypto::sha256_hex;

// `version` trimmed with every character other than an ASCII letter, digit, '-' or '.' replaced
// by '_'; "unknown" when blank.
std::string sanitize_version_for_file(std::string_view version);

// ".msi", ".exe", ".appimage", ".deb", ".rpm" or ".dmg" by how the URL's path ends (any case),
// else ".bin" (also for a text that is not an absolute URL).
std::string installer_extension_from_url(std::string_view url);

// "lumo-{sanitized version}-installer{extension}".
std::string installer_file_name(std::string_view version, std::string_view installer_url);

// `lumo_custom_updater` in the system's temporary folder (which need not exist yet).
Result<std::filesystem::path> update_download_folder();

// Creates the download folder with its missing parents when missing. On Linux the temporary
// folder is shared between users, so a folder that is a link, or belongs to another user, is
// refused, and one that others may reach is made private to the user (mode 0700). Errors are the
// file system's texts.
Status prepare_download_folder(const std::filesystem::path& folder);

// An installer saved to a file created new (whatever was at its name removed first, a link never
// followed) and held open for reading. Reading it back and starting it both go through this
// handle, so they see the bytes written, whatever is put at the name meanwhile.
class SavedInstaller {
 public:
  SavedInstaller(std::filesystem::path path, std::intptr_t handle) noexcept
      : path_(std::move(path)), handle_(handle) {}
  SavedInstaller(SavedInstaller&& other) noexcept
      : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}
  SavedInstaller& operator=(SavedInstaller&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~SavedInstaller();

  const std::filesystem::path& path() const { return path_; }
  std::intptr_t handle() const { return handle_; }  // a descriptor on Linux, a HANDLE on Windows

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

// Writes `bytes` to a new file at `path`, in a download folder prepared as above (checked again
// here). Errors are the file system's texts.
Result<SavedInstaller> save_installer(const std::filesystem::path& path, std::string_view bytes);

// The saved file's whole content, read through its handle.
Result<std::string> read_saved_installer(const SavedInstaller& installer);

// Starts the saved installer without waiting: an .msi through "msiexec /i {path} /passive",
// anything else as a program without arguments. On Linux the program is started from the held
// descriptor (as /proc/self/fd/3 in the child, which keeps that descriptor) and reaped by a
// detached thread; on Windows by its path while the held handle keeps the file from being changed,
// renamed or removed. Errors: "Không chạy được trình cập nhật MSI: {}" / "Không chạy được trình
// cập nhật: {}".
Status launch_installer(const SavedInstaller& installer);

// Test seam: called with the installer's path once it is saved, before it is read back, checked
// and started.
void set_installer_saved_hook(std::function<void(const std::filesystem::path&)> hook);

// The exit thread's body: waits 0.9 s, then exits the application with code 0.
void exit_after_update(framework::App& app);

// Downloads the newer installer the manifest names, checks its SHA-256, saves it in the download
// folder, checks the SHA-256 of what was saved, starts exactly that file and ends the application
// 0.9 s later. Returns "Đã chạy updater {current} -> {latest}" or the page's error text; nothing
// is downloaded without a usable SHA-256.
Result<std::string> run_custom_update(framework::App& app, const std::string& manifest_url);

}  // namespace lumo::shell
