// run_custom_update: download, digest check, save and launch of the installer.
#include "common/http/http.hpp"
#include "common/text/white_space.hpp"
#include "common/url/url.hpp"
#include "shell/update/update.hpp"

#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

namespace lumo::shell {
namespace {

// The same prefix is used for both folder failures, whether naming the folder or preparing it
// failed.
constexpr std::string_view kFolderFailed = "Không tạo được folder tạm updater: ";

// Only ASCII A–Z is lowered; the bytes of multi-byte UTF-8 characters pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_kept_in_file_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Length of the UTF-8 character starting at s[i]; a byte that starts no valid sequence counts as one.
std::size_t utf8_char_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Lead bytes below 0xC2 (ASCII, continuation bytes, C0 and C1) and from 0xF5 up start no
  // sequence. The others give 2, 3 or 4 by range, and a missing or wrong continuation byte falls
  // back to 1.
  const std::size_t n = b < 0xC2 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 1;
  if (n == 1 || s.size() - i < n) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

std::function<void(const std::filesystem::path&)>& installer_saved_hook() {
  // A single function-local hook, empty until set, shared by every run_custom_update call.
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

}  // namespace

std::string sanitize_version_for_file(std::string_view version) {
  const std::string_view trimmed = text::trim_unicode_white_space(version);
  if (trimmed.empty()) return "unknown";
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t n = utf8_char_length(trimmed, i);
    // A multi-byte character becomes one '_', not one per byte: " 1.0β " trims to "1.0β", where β
    // is CE B2, and gives "1.0_".
    out += n == 1 && is_kept_in_file_name(trimmed[i]) ? trimmed[i] : '_';
    i += n;
  }
  return out;
}

std::string installer_extension_from_url(std::string_view url_text) {
  auto parsed = url::parse(url_text);
  if (!parsed) return ".bin";
  // Only the URL's path is matched, after lowering, so a query string does not hide the extension
  // and "/Setup.EXE?x=1" still gives ".exe".
  const std::string path = ascii_lower(parsed->pathname());
  for (const std::string_view ext : {".msi", ".exe", ".appimage", ".deb", ".rpm", ".dmg"})
    if (path.ends_with(ext)) return std::string(ext);
  return ".bin";
}

std::string installer_file_name(std::string_view version, std::string_view installer_url) {
  return "lumo-" + sanitize_version_for_file(version) + "-installer" + installer_extension_from_url(installer_url);
}

void set_installer_saved_hook(std::function<void(const std::filesystem::path&)> hook) {
  installer_saved_hook() = std::move(hook);
}

void exit_after_update(framework::App& app) {
  // Runs on the detached thread started at the end of run_custom_update, so the command returns
  // its text before the application exits.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  app.exit(0);
}

Result<std::string> run_custom_update(framework::App& app, const std::string& manifest_url) {
  const std::string current = app.context().version;
  auto manifest = fetch_update_manifest(manifest_url);
  if (!manifest) return fail(std::move(manifest.error()));

  const std::string latest(text::trim_unicode_white_space(manifest->version));
  // Checked before the installer is downloaded; an equal or older version ends the command with an
  // error.
  if (!is_newer_version(latest, current))
    return fail("Đã là bản mới nhất (current: " + current + ", latest: " + latest + ").");

  const std::string_view installer_url = text::trim_unicode_white_space(manifest->url);
  auto parsed = url::parse(installer_url);
  if (!parsed) return fail("Update URL không hợp lệ: " + parsed.error());
  if (parsed->scheme() != "https") return fail("Release build yêu cầu URL file update dùng https.");

  const std::string_view given_sha256 =
      manifest->sha256 ? text::trim_unicode_white_space(*manifest->sha256) : std::string_view();
  // An absent or blank digest refuses the update before anything is downloaded.
  if (given_sha256.empty()) return fail(std::string(kNoInstallerSha256));

  auto response = get_over_https(parsed->href());
  if (!response) return fail("Không tải được file cập nhật: " + response.error());
  if (response->status < 200 || response->status > 299)
    return fail("Tải file cập nhật thất bại HTTP " + std::to_string(response->status));
  if (!response->body) return fail("Không đọc được bytes file cập nhật: " + response->body.error());
  std::string bytes = std::move(*response->body);
  if (bytes.empty()) return fail("File cập nhật rỗng.");

  // Lowered so that an upper-case hex digest from the manifest still compares equal; the
  // comparison itself is an exact string match.
  const std::string expected = ascii_lower(given_sha256);
  auto digest_mismatch = [&expected](const std::string& actual) {
    return fail("SHA256 không khớp. expected=" + expected + ", actual=" + actual);
  };
  if (const std::string actual = sha256_hex(bytes); actual != expected) return digest_mismatch(actual);

  auto folder = update_download_folder();
  if (!folder) return fail(std::string(kFolderFailed) + folder.error());
  if (auto st = prepare_download_folder(*folder); !st) return fail(std::string(kFolderFailed) + st.error());

  auto installer = save_installer(*folder / installer_file_name(latest, installer_url), bytes);
  if (!installer) return fail("Không ghi được file cập nhật: " + installer.error());
  // Swapping with an empty string releases the download's buffer, which clear() would keep.
  std::string().swap(bytes);  // the saved copy is what counts from here on
  // The hook runs after save_installer has already opened the read handle, so a file the hook puts
  // at the name is not the one checked and started below.
  if (const auto& hook = installer_saved_hook()) hook(installer->path());

  // What starts is the file behind the held handle: its own bytes are checked once more.
  {
    auto saved = read_saved_installer(*installer);
    if (!saved) return fail("Không đọc được metadata file cập nhật: " + saved.error());
    if (saved->empty()) return fail("File cập nhật ghi ra bị rỗng.");
    if (const std::string actual = sha256_hex(*saved); actual != expected) return digest_mismatch(actual);
  }

  // The installer is started only once the saved bytes match; a start failure is returned as it
  // is.
  if (auto st = launch_installer(*installer); !st) return fail(std::move(st.error()));

  try {
    // std::thread's constructor throws std::system_error when no thread can be started.
    std::thread(exit_after_update, std::ref(app)).detach();
  } catch (const std::system_error&) {
    // The installer is running and needs the application gone: end it without the grace period.
    app.exit(0);
  }
  return "Đã chạy updater " + current + " -> " + latest;
}

}  // namespace lumo::shell
