/*
 * Tests the upload and failure-report calls against a local HTTP server that records each request.
 * agent_headers builds the token, agent and host headers from the credentials and the machine-name
 * environment variables, which EnvVar swaps per case. upload_backup_zip posts the archive and
 * report_backup_failure posts JSON, both under the stored server address's base path. The tables
 * pin how each reply, status code, body encoding and connection failure becomes either success or
 * an error text.
 */
#include "webcast_backup/upload/upload.hpp"

#include "webcast_backup/commands.hpp"

#include "support/http_server.hpp"
#include "support/ws_script_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace lumo::backup {
namespace {

using test::HttpReply;
using test::HttpServer;
using lumo::testing::run_task;

// Sets or unsets an environment variable for one test and restores it afterwards.
class EnvVar {
 public:
  // The prior value is saved before changing it. name must outlive the object, since only the
  // pointer is kept.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Builds credentials pointing at the loopback test server's port, with an optional base path and
// token. User id 7 and username u are fixed.
BackupAuth account(const HttpServer& server, std::string base = "", std::string token = "tok") {
  return BackupAuth{"http://127.0.0.1:" + std::to_string(server.port()) + base, std::move(token), 7, "u"};
}

// Returns the first x-agent-host header's value, or nullopt when the list has none.
std::optional<std::string> host_header(const std::vector<http::Header>& headers) {
  for (const auto& h : headers)
    if (h.name == "x-agent-host") return h.value;
  return std::nullopt;
}

TEST(AgentHeaders, FixedOrderAndTheMachineName) {
  struct Case {
    std::optional<std::string> computername, hostname;
    std::optional<std::string> host;
  };
  // COMPUTERNAME takes precedence over HOSTNAME, and the name is trimmed of spaces, tabs and a
  // no-break space. An empty or blank COMPUTERNAME yields no host header at all rather than
  // falling back to HOSTNAME.
  const Case cases[] = {
      {"  STUDIO-PC ", "other", "STUDIO-PC"},
      {"", "other", std::nullopt},       // set but empty: no header, HOSTNAME not used
      {" \t", "other", std::nullopt},
      {std::nullopt, " box\u00a0", "box"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  BackupAuth auth{"https://a.vn", "t\u00e9\tk", 1, std::nullopt};
  for (const auto& c : cases) {
    // Both variables are set for each case and restored at the end of that iteration.
    EnvVar cn("COMPUTERNAME", c.computername), hn("HOSTNAME", c.hostname);
    auto headers = agent_headers(auth);
    ASSERT_TRUE(headers) << headers.error();
    // The first three headers keep a fixed order: token, then one carrying beauty-editor, then the
    // agent version. The host header is found by name because its position is not checked.
    ASSERT_GE(headers->size(), 3u);
    EXPECT_EQ((*headers)[0].name, "x-overlay-token");
    EXPECT_EQ((*headers)[0].value, "t\u00e9\tk");  // tab and non-ASCII go unchanged
    EXPECT_EQ((*headers)[1].value, "beauty-editor");
    EXPECT_EQ((*headers)[2].name, "x-agent-version");
    EXPECT_EQ((*headers)[2].value, "0.1.0");
    EXPECT_EQ(host_header(*headers), c.host);
  }
  // A control byte in the machine name makes header building fail, with the error prefixed by the
  // host header label.
  EnvVar cn("COMPUTERNAME", "bad\x01name");
  EXPECT_EQ(agent_headers(auth).error(), "Host header lỗi: failed to parse header value");
}

TEST(Upload, SendsTheArchiveWithTheAgentHeadersToTheBasePath) {
  HttpServer server;
  // The reply's error field is ignored because ok is true.
  server.route("/base/api/webcast-mate/desktop/upload",
               HttpReply::text(200, R"({"ok":true,"error":"ignored"})", "application/json"));
  EnvVar cn("COMPUTERNAME", "PC");
  // The explicit length of 16 keeps the zero byte inside the archive, checking that the body is
  // sent as raw bytes.
  const std::string archive("PK\x03\x04\x00\xff zip bytes", 16);
  auto done = run_task(upload_backup_zip(account(server, "/base"), "job-1", archive));
  ASSERT_TRUE(done) << done.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, archive);
  EXPECT_EQ(r.header("x-overlay-token"), "tok");
  EXPECT_EQ(r.header("x-agent-host"), "PC");
  EXPECT_EQ(r.header("x-job-id"), "job-1");
  EXPECT_EQ(r.header("content-type"), "application/zip");
}

// Addresses that webcast_backup_sync_auth stores reach both endpoints as the URL parser reads them.
TEST(Upload, StoredServerAddressesAreReadAsUrls) {
  HttpServer server;
  // Both endpoints are registered both with and without the base path. A case that resolved to the
  // wrong path would get no route match.
  for (const char* base : {"", "/base"}) {
    server.route(std::string(base) + "/api/webcast-mate/desktop/upload", HttpReply::text(200, R"({"ok":true})", "application/json"));
    server.route(std::string(base) + "/api/webcast-mate/desktop/report", HttpReply::text(200, R"({"ok":true})", "application/json"));
  }
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string server_url;  // as a page hands it over
    std::string base;        // the path the endpoints land under
  };
  // Backslashes read as slashes, a missing double slash, an uppercase scheme, surrounding spaces
  // and trailing slashes must all normalize to the same authority and base.
  const Case cases[] = {
      {"http:\\\\" + authority, ""},
      {"http:" + authority, ""},
      {"http://" + authority + "\\base", "/base"},
      {" HTTP:\\\\" + authority + "\\base// ", "/base"},
  };
  for (const auto& c : cases) {
    auto stored = normalize_server_url(c.server_url);
    ASSERT_TRUE(stored) << c.server_url << ": " << stored.error();
    const BackupAuth auth{*stored, "tok", 7, "u"};
    auto up = run_task(upload_backup_zip(auth, "j", "zip"));
    EXPECT_TRUE(up) << c.server_url << ": " << up.error();
    auto report = run_task(report_backup_failure(auth, "j", "m"));
    EXPECT_TRUE(report) << c.server_url << ": " << report.error();
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    // Each case adds one upload and then one report, so the last two requests belong to this case.
    EXPECT_EQ(requests[requests.size() - 2].target, c.base + "/api/webcast-mate/desktop/upload") << c.server_url;
    EXPECT_EQ(requests.back().target, c.base + "/api/webcast-mate/desktop/report") << c.server_url;
  }
  // Exactly two requests per case confirms that nothing was retried or sent twice.
  EXPECT_EQ(server.requests().size(), 2 * std::size(cases));
}

TEST(Upload, RefusedHeadersSendNothing) {
  // Headers are checked before connecting: a newline or DEL in the token, or a control byte in the
  // job id, each fail with no request reaching the server. The job id error carries the upload
  // failure prefix instead of a header label.
  HttpServer server;
  auto token = run_task(upload_backup_zip(account(server, "", "a\nb"), "j", "zip"));
  EXPECT_EQ(token.error(), "Overlay token header lỗi: failed to parse header value");
  auto job = run_task(upload_backup_zip(account(server), "j\x01", "zip"));
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().starts_with("Upload zip thất bại: ")) << job.error();
  auto report = run_task(report_backup_failure(account(server, "", "a\x7f"), "j", "m"));
  EXPECT_EQ(report.error(), "Overlay token header lỗi: failed to parse header value");
  EXPECT_TRUE(server.requests().empty());
}

// On HTTP 200 the body must decode as JSON. ok: true succeeds. ok: false gives its error text,
// even when empty, or a fixed refusal text when no error is present. A body without ok fails as a
// decode error.
TEST(Upload, RepliesBecomeTheirTexts) {
  struct Case {
    HttpReply reply;
    std::optional<std::string> error;  // nullopt: success; a text ending in ": " is a prefix
  };
  auto json = [](int status, std::string body) { return HttpReply::text(status, std::move(body), "application/json"); };
  auto typed = [](int status, std::string body, std::string type) { return HttpReply::text(status, std::move(body), std::move(type)); };
  // This body opens with a UTF-16 byte order mark. Its case expects the error field's text, so the
  // mark decides the decoding over the JSON content type.
  const std::string utf16le_bom = std::string("\xff\xfe", 2) + std::string("{\0\"\0e\0r\0r\0o\0r\0\"\0:\0\"\0\xe1\x1e\"\0}\0", 26);
  // For other statuses, a blank body gives just the status. A JSON error string wins over message,
  // and a null error falls back to message. Other bodies are shown trimmed. The charset named in
  // the content type decodes the body; an unknown charset or unparseable type decodes as UTF-8,
  // with bad bytes becoming U+FFFD.
  const Case cases[] = {
      {json(200, R"({"ok":true})"), std::nullopt},
      {json(200, R"({"ok":false})"), "Server từ chối zip backup."},
      {json(200, R"({"ok":false,"error":""})"), ""},
      {json(200, R"({"ok":false,"error":"quota"})"), "quota"},
      {json(200, "not json"), "JSON upload backup lỗi: error decoding response body: "},
      {json(200, R"({"error":"x"})"), "JSON upload backup lỗi: error decoding response body: "},
      {typed(404, "", "text/plain"), "Upload zip thất bại (HTTP 404)"},
      {typed(404, " \r\n\u3000", "text/plain"), "Upload zip thất bại (HTTP 404)"},
      {json(500, R"( {"error":"disk full","message":"m"} )"), "Upload zip thất bại (HTTP 500): disk full"},
      {json(500, R"({"error":null,"message":"try later"})"), "Upload zip thất bại (HTTP 500): try later"},
      {json(500, R"({"error":""})"), "Upload zip thất bại (HTTP 500): "},
      {typed(502, "<html>Bad gateway</html>\n", "text/html"), "Upload zip thất bại (HTTP 502): <html>Bad gateway</html>"},
      {json(502, R"(["error"])"), R"(Upload zip thất bại (HTTP 502): ["error"])"},
      {typed(500, utf16le_bom, "application/json"), "Upload zip thất bại (HTTP 500): \u1ee1"},
      {typed(500, "\xe9t\xe9", "text/plain; charset=ISO-8859-1"), "Upload zip thất bại (HTTP 500): \u00e9t\u00e9"},
      {typed(500, "\xe9t\xe9", "text/plain; charset=\"latin1\""), "Upload zip thất bại (HTTP 500): \u00e9t\u00e9"},
      {typed(500, "\xe9", "not a media type; charset=latin1"), "Upload zip thất bại (HTTP 500): \ufffd"},
      {typed(500, "\xe9", "text/plain; charset=no-such"), "Upload zip thất bại (HTTP 500): \ufffd"},
  };
  for (const auto& c : cases) {
    // A fresh server per case keeps recorded requests and routes from carrying over between cases.
    HttpServer server;
    server.route("/api/webcast-mate/desktop/upload", c.reply);
    auto done = run_task(upload_backup_zip(account(server), "j", "zip"));
    if (!c.error) {
      EXPECT_TRUE(done) << c.reply.body << ": " << done.error();
    } else {
      ASSERT_FALSE(done) << c.reply.body;
      if (c.error->ends_with(": ")) EXPECT_TRUE(done.error().starts_with(*c.error)) << done.error();
      else EXPECT_EQ(done.error(), *c.error) << c.reply.body;
    }
  }
}

TEST(Upload, UnreachableServerGivesTheClientText) {
  // Nothing listens on this port, so both calls fail when connecting. Each reports the client
  // error under its own endpoint's prefix.
  BackupAuth auth{"http://127.0.0.1:" + std::to_string(test::closed_loopback_port()), "t", 1, std::nullopt};
  auto up = run_task(upload_backup_zip(auth, "j", "zip"));
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().starts_with("Upload zip thất bại: ")) << up.error();
  auto report = run_task(report_backup_failure(auth, "j", "m"));
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().starts_with("Gửi lỗi backup thất bại: ")) << report.error();
}

TEST(Report, SendsTheFailureAsCompactJson) {
  HttpServer server;
  server.route("/api/webcast-mate/desktop/report", HttpReply::text(200, R"({"ok":true})", "application/json"));
  ASSERT_TRUE(run_task(report_backup_failure(account(server), "abc", "say \"no\"\n")));
  ASSERT_EQ(server.requests().size(), 1u);
  // The report is compact JSON with status fixed to failed and the message's quotes and newline
  // escaped. It carries no job id header.
  EXPECT_EQ(server.requests()[0].body, R"({"jobId":"abc","status":"failed","message":"say \"no\"\n"})");
  EXPECT_EQ(server.requests()[0].header("content-type"), "application/json");
  EXPECT_FALSE(server.requests()[0].has_header("x-job-id"));

  // Report replies follow the upload rules with their own texts: ok false gives a refusal, a bad
  // body gives a decode error prefix, and on a non-2xx status the message field is used when no
  // error is present.
  const std::pair<HttpReply, std::string> replies[] = {
      {HttpReply::text(200, R"({"ok":false})", "application/json"), "Report backup bị từ chối."},
      {HttpReply::text(200, "{", "application/json"), "JSON report backup lỗi: error decoding response body: "},
      {HttpReply::text(403, R"({"message":"bad token"})", "application/json"), "Report backup thất bại (HTTP 403): bad token"},
  };
  for (const auto& [reply, error] : replies) {
    HttpServer s;
    s.route("/api/webcast-mate/desktop/report", reply);
    auto done = run_task(report_backup_failure(account(s), "abc", "m"));
    ASSERT_FALSE(done);
    if (error.ends_with(": ")) EXPECT_TRUE(done.error().starts_with(error)) << done.error();
    else EXPECT_EQ(done.error(), error);
  }
}

}  // namespace
}  // namespace lumo::backup
