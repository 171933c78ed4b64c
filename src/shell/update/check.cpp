/*
 * Fetches the updater manifest over https, checks that it names a version and an installer URL,
 * and turns it into the result of the update check. fetch_update_manifest trims and parses the
 * address, downloads the manifest through get_over_https, decodes the body and rejects blank
 * fields. check_custom_update compares the trimmed version with the application's and fills
 * CustomUpdateCheck, which to_json serializes for the page.
 */
#include "common/http/http.hpp"
#include "common/text/white_space.hpp"
#include "common/url/url.hpp"
#include "shell/update/update.hpp"

namespace lumo::shell {

Result<http::Response> get_over_https(const std::string& href) {
  http::GetOptions options;
  options.https_only_redirects = true;
  options.stop_at_error_status = true;
  return http::get(href, options);
}

Result<CustomUpdateManifest> fetch_update_manifest(std::string_view manifest_url) {
  const std::string_view trimmed = text::trim_unicode_white_space(manifest_url);
  if (trimmed.empty()) return fail("Thiếu URL manifest updater.");
  auto parsed = url::parse(trimmed);
  if (!parsed) return fail("Manifest URL không hợp lệ: " + parsed.error());
  // The scheme is checked on the parsed URL after trimming, and the request uses its href rather
  // than the caller's text.
  if (parsed->scheme() != "https") return fail("Release build yêu cầu updater URL dùng https.");

  auto response = get_over_https(parsed->href());
  if (!response) return fail("Không tải được manifest updater: " + response.error());
  if (response->status < 200 || response->status > 299)
    return fail("Manifest updater trả về HTTP " + std::to_string(response->status));
  // The body is itself a Result, so a decoding failure is reported under the same JSON-error
  // prefix as a bad manifest.
  if (!response->body) return fail("Manifest updater JSON lỗi: " + response->body.error());
  auto manifest = read_update_manifest_body(*response->body);
  if (!manifest) return fail("Manifest updater JSON lỗi: " + manifest.error());

  // Only blankness is checked here; the manifest comes back with its fields untrimmed, so callers
  // trim them again.
  if (text::trim_unicode_white_space(manifest->version).empty())
    return fail("Manifest updater thiếu field `version`.");
  if (text::trim_unicode_white_space(manifest->url).empty()) return fail("Manifest updater thiếu field `url`.");
  return manifest;
}

json::Json to_json(const CustomUpdateCheck& check) {
  json::Json j = json::Json::object();
  j["currentVersion"] = check.current_version;
  j["latestVersion"] = check.latest_version;
  j["hasUpdate"] = check.has_update;
  j["url"] = check.url;
  j["sha256"] = check.sha256 ? json::Json(*check.sha256) : json::Json(nullptr);
  j["notes"] = check.notes ? json::Json(*check.notes) : json::Json(nullptr);
  return j;
}

Result<CustomUpdateCheck> check_custom_update(framework::App& app, const std::string& manifest_url) {
  const std::string current = app.context().version;
  auto manifest = fetch_update_manifest(manifest_url);
  if (!manifest) return fail(std::move(manifest.error()));

  CustomUpdateCheck check;
  check.current_version = current;
  check.latest_version = text::trim_unicode_white_space(manifest->version);
  check.has_update = is_newer_version(check.latest_version, current);
  check.url = text::trim_unicode_white_space(manifest->url);
  // A sha256 made only of blanks stays present as an empty string rather than becoming absent.
  if (manifest->sha256) check.sha256 = std::string(text::trim_unicode_white_space(*manifest->sha256));
  check.notes = std::move(manifest->notes);
  return check;
}

}  // namespace lumo::shell
