// run_custom_update: download, digest check, save and launch of the installer.
#include "common/http/http.hpp"
#include "common/text/white_space.hpp"
#include "common/url/url.hpp"
#include "shell/update/update.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>

namespace lumo::shell {
namespace {

constexpr std::string_view kFolderFailed = "Không tạo được folder tạm updater: ";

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
  const std::size_t n = b < 0xC2 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 1;
  if (n == 1 || s.size() - i < n) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Creates or truncates `path` and writes `data`; the error is the platform's text.
Status write_whole_file(const std::filesystem::path& path, std::string_view data) {
#ifdef _WIN32
  std::FILE* f = ::_wfopen(path.c_str(), L"wb");
#else
  std::FILE* f = std::fopen(path.c_str(), "wbe");  // 'e': close-on-exec
#endif
  if (!f) return fail(error_text(std::error_code(errno, std::generic_category())));
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  const int write_errno = errno;
  if (std::fclose(f) != 0 && written) return fail(error_text(std::error_code(errno, std::generic_category())));
  if (!written) return fail(error_text(std::error_code(write_errno, std::generic_category())));
  return {};
}

}  // namespace

std::string sanitize_version_for_file(std::string_view version) {
  const std::string_view trimmed = text::trim_unicode_white_space(version);
  if (trimmed.empty()) return "unknown";
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t n = utf8_char_length(trimmed, i);
    out += n == 1 && is_kept_in_file_name(trimmed[i]) ? trimmed[i] : '_';
    i += n;
  }
  return out;
}

std::string installer_extension_from_url(std::string_view url_text) {
  auto parsed = url::parse(url_text);
  if (!parsed) return ".bin";
  const std::string path = ascii_lower(parsed->pathname());
  for (const std::string_view ext : {".msi", ".exe", ".appimage", ".deb", ".rpm", ".dmg"})
    if (path.ends_with(ext)) return std::string(ext);
  return ".bin";
}

std::string installer_file_name(std::string_view version, std::string_view installer_url) {
  return "lumo-" + sanitize_version_for_file(version) + "-installer" + installer_extension_from_url(installer_url);
}

Result<std::filesystem::path> update_download_folder() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(error_text(ec));
  return temp / "lumo_custom_updater";
}

void exit_after_update(framework::App& app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  app.exit(0);
}

Result<std::string> run_custom_update(framework::App& app, const std::string& manifest_url) {
  const std::string current = app.context().version;
  auto manifest = fetch_update_manifest(manifest_url);
  if (!manifest) return fail(std::move(manifest.error()));

  const std::string latest(text::trim_unicode_white_space(manifest->version));
  if (!is_newer_version(latest, current))
    return fail("Đã là bản mới nhất (current: " + current + ", latest: " + latest + ").");

  const std::string_view installer_url = text::trim_unicode_white_space(manifest->url);
  auto parsed = url::parse(installer_url);
  if (!parsed) return fail("Update URL không hợp lệ: " + parsed.error());
  if (parsed->scheme() != "https") return fail("Release build yêu cầu URL file update dùng https.");

  const std::string_view given_sha256 =
      manifest->sha256 ? text::trim_unicode_white_space(*manifest->sha256) : std::string_view();
  if (given_sha256.empty()) return fail(std::string(kNoInstallerSha256));

  auto response = get_over_https(parsed->href());
  if (!response) return fail("Không tải được file cập nhật: " + response.error());
  if (response->status < 200 || response->status > 299)
    return fail("Tải file cập nhật thất bại HTTP " + std::to_string(response->status));
  if (!response->body) return fail("Không đọc được bytes file cập nhật: " + response->body.error());
  const std::string& bytes = *response->body;
  if (bytes.empty()) return fail("File cập nhật rỗng.");

  const std::string expected = ascii_lower(given_sha256);
  const std::string actual = sha256_hex(bytes);
  if (expected != actual) return fail("SHA256 không khớp. expected=" + expected + ", actual=" + actual);

  auto folder = update_download_folder();
  if (!folder) return fail(std::string(kFolderFailed) + folder.error());
  if (auto st = prepare_download_folder(*folder); !st) return fail(std::string(kFolderFailed) + st.error());

  const std::filesystem::path installer = *folder / installer_file_name(latest, installer_url);
  if (auto st = write_whole_file(installer, bytes); !st) return fail("Không ghi được file cập nhật: " + st.error());
  std::error_code ec;
  const auto size = std::filesystem::file_size(installer, ec);
  if (ec) return fail("Không đọc được metadata file cập nhật: " + error_text(ec));
  if (size == 0) return fail("File cập nhật ghi ra bị rỗng.");

  if (auto st = launch_installer(installer); !st) return fail(std::move(st.error()));

  try {
    std::thread(exit_after_update, std::ref(app)).detach();
  } catch (const std::system_error&) {
    // The installer is running and needs the application gone: end it without the grace period.
    app.exit(0);
  }
  return "Đã chạy updater " + current + " -> " + latest;
}

}  // namespace lumo::shell
