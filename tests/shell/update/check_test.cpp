/*
 * Tests the custom updater. fetch_update_manifest turns a manifest URL into a CustomUpdateManifest
 * or a user-facing error, and check_custom_update builds on it to compare against the app's
 * current version. UpdateServer serves canned replies on loopback over http and https and records
 * each request and what it sent. Tests can therefore assert how often a path was fetched and how
 * much of a body went out. The cases cover URL checks that fail before any request, HTTP status
 * and decode errors, connection and certificate failures, redirects, and the shape of the JSON
 * result.
 */
#include "common/json/json.hpp"
#include "shell/fakes.hpp"
#include "shell/update/update.hpp"
#include "shell/update/update_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumo::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::UpdateServer;

// The values keep their surrounding spaces and an extra key, so tests can see what is trimmed and
// what is ignored.
constexpr const char* kManifest =
    R"({"version":" 11.0.1 ","publishedAt":"2024-05-01","url":" https://127.0.0.1/setup.exe ","notes":"n"})";

class UpdateCheck : public UpdateServer {
 protected:
  testing::FakeApp app_{testing::shipped_context()};
};

TEST_F(UpdateCheck, FetchFaults) {
  serve("/missing.json", "nope", 404);
  serve("/broken.json", "{}", 500);
  // A 300 reply with a Location header and a body is not followed; it counts as a status error,
  // like 404 or 500.
  auto choices = test::HttpReply::redirect(300, "/plain.json");
  choices.body = "pick one";
  server().route("/choices.json", choices);
  // A leading UTF-8 byte order mark is not skipped, so decoding fails at column 1.
  serve("/bom.json", std::string("\xEF\xBB\xBF") + kManifest);
  serve("/no-url.json", R"({"version":"1"})");
  // An array is read by position and must hold all four elements.
  serve("/short.json", R"(["1","u",null])");
  serve("/blank-version.json", R"({"version":" \t","url":"https://127.0.0.1/x"})");
  // Blank includes Unicode whitespace: a lone U+3000 counts as a missing url.
  serve("/blank-url.json", R"({"version":"1","url":"\u3000"})");
  serve("/both-blank.json", R"({"version":"","url":""})");
  serve("/plain.json", kManifest);
  const std::string decode = "Manifest updater JSON lỗi: error decoding response body: ";
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"", "Thiếu URL manifest updater."},
      {" \t\r\n", "Thiếu URL manifest updater."},
      {"manifest.json", "Manifest URL không hợp lệ: relative URL without a base"},
      {"https://", "Manifest URL không hợp lệ: empty host"},
      {http_url("/plain.json"), "Release build yêu cầu updater URL dùng https."},
      {"ftp://127.0.0.1/plain.json", "Release build yêu cầu updater URL dùng https."},
      {https_url("/missing.json"), "Manifest updater trả về HTTP 404"},
      {https_url("/broken.json"), "Manifest updater trả về HTTP 500"},
      {https_url("/choices.json"), "Manifest updater trả về HTTP 300"},
      {https_url("/bom.json"), decode + "expected value at line 1 column 1"},
      {https_url("/no-url.json"), decode + "missing field `url` at line 1 column 15"},
      {https_url("/short.json"),
       decode + "invalid length 3, expected struct CustomUpdateManifest with 4 elements at line 1 column 14"},
      {https_url("/blank-version.json"), "Manifest updater thiếu field `version`."},
      {https_url("/blank-url.json"), "Manifest updater thiếu field `url`."},
      {https_url("/both-blank.json"), "Manifest updater thiếu field `version`."},
  };
  for (const auto& c : cases) {
    auto r = fetch_update_manifest(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  // http_url points at /plain.json, yet the https rule rejects it before any request is made.
  EXPECT_EQ(requests_for("/plain.json"), 0u) << "an http manifest URL must not be fetched";
}

TEST_F(UpdateCheck, RequestFailuresCarryTheClientText) {
  // Nothing listens on that port, so the client's connect-failure text follows the fixed prefix.
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/m.json";
  auto r = fetch_update_manifest(closed);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Không tải được manifest updater: Failed to connect to 127.0.0.1 port"));

  serve("/manifest.json", kManifest);
  ::setenv("SSL_CERT_FILE", certs_->other_ca_file().c_str(), 1);  // a CA that did not sign the server
  r = fetch_update_manifest(https_url("/manifest.json"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Không tải được manifest updater: "));
  EXPECT_THAT(r.error(), HasSubstr("certificate"));
}

// Whitespace around the URL is trimmed and the scheme matches regardless of case. The 301 is
// followed, with one request to each path.
TEST_F(UpdateCheck, FetchesTrimmedCapitalisedUrlThroughRedirect) {
  serve("/manifest.json", kManifest);
  server().route("/old.json", test::HttpReply::redirect(301, "/manifest.json"));
  std::string url = https_url("/old.json");
  url.replace(0, 5, "HTTPS");
  auto r = fetch_update_manifest(" \t" + url + "\n");
  ASSERT_TRUE(r) << r.error();
  // As read: untrimmed, the unknown key ignored.
  EXPECT_EQ(*r, (CustomUpdateManifest{" 11.0.1 ", " https://127.0.0.1/setup.exe ", {}, "n"}));
  EXPECT_EQ(requests_for("/old.json"), 1u);
  EXPECT_EQ(requests_for("/manifest.json"), 1u);
}

TEST_F(UpdateCheck, ManifestIsFetchedFromWhatTheUrlParserReads) {
  serve("/manifest.json", kManifest);
  // Drops the scheme, leaving host and port.
  const std::string authority = https_url("").substr(std::string("https://").size());
  // The parser reads backslashes as slashes, accepts https: followed by zero or one slash, and
  // resolves the encoded dot-dot segment, so all three URLs reach /manifest.json.
  const std::string urls[] = {"https:\\\\" + authority + "\\manifest.json", "https:" + authority + "/manifest.json",
                              "https:/" + authority + "/x/%2e%2e/manifest.json"};
  for (const auto& url : urls) {
    auto r = fetch_update_manifest(url);
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_EQ(r->version, " 11.0.1 ") << url;
  }
  EXPECT_EQ(requests_for("/manifest.json"), std::size(urls));
}

TEST_F(UpdateCheck, RedirectAwayFromHttpsIsRefused) {
  serve("/manifest.json", kManifest);
  // The redirect target is plain http on the same server.
  server().route("/down.json", test::HttpReply::redirect(302, http_url("/manifest.json")));
  auto r = fetch_update_manifest(https_url("/down.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Không tải được manifest updater: " + std::string(http::kRedirectLeavesHttps));
  EXPECT_EQ(requests_for("/manifest.json"), 0u) << "the manifest must not travel without TLS";
}

TEST_F(UpdateCheck, ErrorReplyBodyIsNotRead) {
  auto huge = test::HttpReply::text(404, "", "text/html");
  // 200 << 20 is 209,715,200 bytes. The checks below (incomplete, and under 100 MiB sent) show the
  // client stopped reading the body.
  huge.generated_body = std::size_t{200} << 20;
  server().route("/manifest.json", huge);
  auto stalled = test::HttpReply::text(502, "<html>bad gateway</html>", "text/html");
  // The server sends six body bytes and then stalls. The call returning at all shows the error
  // path does not wait for the body.
  stalled.stall_after = 6;
  stalled.body_stall = std::chrono::seconds(600);  // only a hang-up ends it
  server().route("/stalled.json", stalled);

  EXPECT_EQ(fetch_update_manifest(https_url("/manifest.json")).error(), "Manifest updater trả về HTTP 404");
  // Waits until the server has recorded the reply, so that sent() below includes it.
  ASSERT_TRUE(server().wait_for_sent(1));
  EXPECT_EQ(fetch_update_manifest(https_url("/stalled.json")).error(), "Manifest updater trả về HTTP 502");
  ASSERT_TRUE(server().wait_for_sent(2));
  const auto sent = server().sent();
  EXPECT_FALSE(sent[0].complete);
  EXPECT_LT(sent[0].body_bytes, std::size_t{100} << 20);
  EXPECT_FALSE(sent[1].complete);
  EXPECT_EQ(sent[1].body_bytes, 6u);
}

// check_custom_update trims version, url and sha256 but not notes; a blank sha256 becomes an empty
// string, and a missing one becomes null. currentVersion comes from the shipped context: 11.0.1 is
// newer than it, while v11.0.0 and 11.0 are not. An http download url is accepted, because the
// https rule applies only to the manifest URL.
TEST_F(UpdateCheck, ResultJson) {
  const struct {
    std::string manifest;
    std::string json;
  } cases[] = {
      {R"({"version":" 11.0.1 ","url":" https://127.0.0.1/setup.exe\t","sha256":"   ","notes":" Sửa lỗi\n","x":1})",
       R"({"currentVersion":"11.0.0","latestVersion":"11.0.1","hasUpdate":true,"url":"https://127.0.0.1/setup.exe",)"
       R"("sha256":"","notes":" Sửa lỗi\n"})"},
      {R"({"version":"v11.0.0","url":"http://127.0.0.1/x"})",
       R"({"currentVersion":"11.0.0","latestVersion":"v11.0.0","hasUpdate":false,"url":"http://127.0.0.1/x",)"
       R"("sha256":null,"notes":null})"},
      {R"(["11.0","u"," AB12 ",null])",
       R"({"currentVersion":"11.0.0","latestVersion":"11.0","hasUpdate":false,"url":"u","sha256":"AB12","notes":null})"},
  };
  for (const auto& c : cases) {
    serve("/manifest.json", c.manifest);
    auto r = check_custom_update(app_, https_url("/manifest.json"));
    ASSERT_TRUE(r) << c.manifest << ": " << r.error();
    EXPECT_EQ(json::write_compact(to_json(*r)), c.json);
  }
  // No case asked the app to exit.
  EXPECT_FALSE(app_.exit_code);
}

TEST_F(UpdateCheck, PassesFetchErrorsThrough) {
  serve("/manifest.json", "{}", 404);
  auto r = check_custom_update(app_, https_url("/manifest.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Manifest updater trả về HTTP 404");
  // The https check on the manifest URL also applies through check_custom_update.
  EXPECT_EQ(check_custom_update(app_, "http://127.0.0.1/m.json").error(),
            "Release build yêu cầu updater URL dùng https.");
}

}  // namespace
}  // namespace lumo::shell
