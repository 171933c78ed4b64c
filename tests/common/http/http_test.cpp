#include "common/http/http.hpp"
#include "common/http/http_async.hpp"
#include "common/http/tls.hpp"
#include "support/http_server.hpp"

#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using namespace std::chrono_literals;
using lumo::test::HttpReply;
using lumo::test::HttpServer;
using testing::HasSubstr;

// The machine's proxy settings must not divert loopback requests; the proxy test sets its own.
class NoProxyEnvironment : public testing::Environment {
 public:
  void SetUp() override { lumo::test::clear_proxy_environment(); }
};
[[maybe_unused]] testing::Environment* const no_proxy_env = testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

std::string closed_url(std::string_view path = "/") {
  return "http://127.0.0.1:" + std::to_string(lumo::test::closed_loopback_port()) + std::string(path);
}

// ---- GET ------------------------------------------------------------------------------------

TEST(HttpGet, ReturnsStatusHeadersAndBody) {
  HttpServer server;
  auto reply = HttpReply::text(200, "hello body", "text/plain");
  reply.headers.emplace_back("X-Custom", "first");
  reply.headers.emplace_back("x-custom", "second");
  server.route("/hello", reply);

  auto r = lumo::http::get(server.url("/hello?q=1"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body.has_value()) << r->body.error();
  EXPECT_EQ(*r->body, "hello body");
  EXPECT_EQ(r->effective_url, server.url("/hello?q=1"));
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_EQ(r->header("X-CUSTOM"), "first");  // first of that name, any case
  EXPECT_EQ(r->header("x-missing"), std::nullopt);
  std::vector<std::string> customs;
  for (const auto& h : r->headers)
    if (h.name == "X-Custom" || h.name == "x-custom") customs.push_back(h.value);
  EXPECT_THAT(customs, testing::ElementsAre("first", "second"));
}

TEST(HttpGet, ErrorStatusStillCarriesItsBody) {
  HttpServer server;
  server.route("/missing", HttpReply::text(404, "<html><body>Not here</body></html>", "text/html"));
  auto r = lumo::http::get(server.url("/missing"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 404);
  ASSERT_TRUE(r->body.has_value());
  EXPECT_EQ(*r->body, "<html><body>Not here</body></html>");
}

TEST(HttpGet, SendsAcceptAnyAndNoUserAgent) {
  HttpServer server;
  ASSERT_TRUE(lumo::http::get(server.url("/x")).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/x");
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_FALSE(reqs[0].has_header("User-Agent"));
  EXPECT_FALSE(reqs[0].has_header("Accept-Encoding"));
}

TEST(HttpGet, BinaryAndChunkedBodiesArriveWhole) {
  HttpServer server;
  std::string binary("\0\x01\xff\r\n\0tail", 10);
  server.route("/bin", HttpReply::text(200, binary, "application/octet-stream"));
  HttpReply chunked;
  chunked.headers = {{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}};
  chunked.body = "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n";
  server.route("/chunked", chunked);

  auto bin = lumo::http::get(server.url("/bin"));
  ASSERT_TRUE(bin.has_value()) << bin.error();
  EXPECT_EQ(bin->body.value_or("?"), binary);
  auto ch = lumo::http::get(server.url("/chunked"));
  ASSERT_TRUE(ch.has_value()) << ch.error();
  EXPECT_EQ(ch->body.value_or("?"), "hello world");
  EXPECT_EQ(ch->header("X-Sum"), std::nullopt);  // a trailer is not a header of the head
}

TEST(HttpGet, FollowsRedirectsAndKeepsOnlyTheFinalHead) {
  HttpServer server;
  auto moved = HttpReply::redirect(301, "/middle");
  moved.headers.emplace_back("X-Hop", "first");
  moved.body = "moved";
  server.route("/start", moved);
  server.route("/middle", HttpReply::redirect(302, server.url("/end")));
  server.route("/end", HttpReply::text(200, "final"));

  auto r = lumo::http::get(server.url("/start"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.value_or("?"), "final");
  EXPECT_EQ(r->effective_url, server.url("/end"));
  EXPECT_EQ(r->header("X-Hop"), std::nullopt);
  EXPECT_EQ(r->header("Location"), std::nullopt);
  EXPECT_EQ(server.requests().size(), 3u);
}

// /r0 → /r1 → … → /r<hops> → 200.
void chain(HttpServer& server, int hops) {
  for (int i = 0; i < hops; ++i)
    server.route("/r" + std::to_string(i), HttpReply::redirect(301, "/r" + std::to_string(i + 1)));
  server.route("/r" + std::to_string(hops), HttpReply::text(200, "arrived"));
}

TEST(HttpGet, TenRedirectsAreFollowedElevenAreNot) {
  HttpServer ten;
  chain(ten, 10);
  auto ok = lumo::http::get(ten.url("/r0"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->body.value_or("?"), "arrived");

  HttpServer eleven;
  chain(eleven, 11);
  auto r = lumo::http::get(eleven.url("/r0"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Maximum (10) redirects followed");
}

TEST(HttpGet, RedirectToAnotherSchemeFailsTheRequest) {
  HttpServer server;
  server.route("/ftp", HttpReply::redirect(302, "ftp://127.0.0.1/file"));
  auto r = lumo::http::get(server.url("/ftp"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("ftp"));
}

TEST(HttpGet, HttpsOnlyRedirectsRefuseAPlainTarget) {
  HttpServer server;
  server.route("/old", HttpReply::redirect(301, "/new"));
  server.route("/new", HttpReply::text(200, "plain"));
  server.route("/ftp", HttpReply::redirect(302, "ftp://127.0.0.1/file"));
  lumo::http::GetOptions options;
  options.https_only_redirects = true;
  for (const char* path : {"/old", "/ftp"}) {
    auto r = lumo::http::get(server.url(path), options);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), lumo::http::kRedirectLeavesHttps) << path;
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpGet, FollowsOnlyTheRedirectStatusesMeantForIt) {
  for (int code : {301, 302, 303, 307, 308}) {
    HttpServer server;
    server.route("/from", HttpReply::redirect(code, "/to"));
    server.route("/to", HttpReply::text(200, "arrived"));
    auto r = lumo::http::get(server.url("/from"));
    ASSERT_TRUE(r.has_value()) << code << ": " << r.error();
    EXPECT_EQ(r->status, 200) << code;
    EXPECT_EQ(r->body.value_or("?"), "arrived") << code;
    EXPECT_EQ(server.requests().size(), 2u) << code;
  }
  // Any other 3xx is the final response, Location or not.
  for (int code : {300, 304, 305, 306}) {
    HttpServer server;
    auto reply = HttpReply::redirect(code, "/to");
    if (code != 304) reply.body = "choices";
    server.route("/from", reply);
    server.route("/to", HttpReply::text(200, "arrived"));
    auto r = lumo::http::get(server.url("/from"));
    ASSERT_TRUE(r.has_value()) << code << ": " << r.error();
    EXPECT_EQ(r->status, code);
    EXPECT_EQ(r->body.value_or("?"), code == 304 ? "" : "choices") << code;
    EXPECT_EQ(r->header("Location"), "/to") << code;
    EXPECT_EQ(server.requests().size(), 1u) << code;
  }
}

TEST(HttpGet, StopAtErrorStatusLeavesALargeBodyUnread) {
  HttpServer server;
  HttpReply huge = HttpReply::text(404, "", "text/html");
  huge.generated_body = std::size_t{200} << 20;
  server.route("/huge", huge);
  server.route("/hop", HttpReply::redirect(302, "/huge"));

  for (const char* path : {"/huge", "/hop"}) {
    const std::size_t before = server.sent().size();
    auto r = lumo::http::get(server.url(path), {.stop_at_error_status = true});
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("Content-Type"), "text/html");
    ASSERT_FALSE(r->body.has_value());
    EXPECT_EQ(r->body.error(), "the body of a response with status 404 is not read");
    // The server finds the connection gone with most of the body still unsent.
    ASSERT_TRUE(server.wait_for_sent(before + (path == std::string("/hop") ? 2 : 1)));
    const auto last = server.sent().back();
    EXPECT_EQ(last.target, "/huge");
    EXPECT_FALSE(last.complete);
    EXPECT_LT(last.body_bytes, std::size_t{100} << 20);
  }
}

TEST(HttpGet, StopAtErrorStatusDoesNotWaitForAStalledBody) {
  HttpServer server;
  HttpReply stall = HttpReply::text(503, "0123456789");
  stall.stall_after = 4;
  stall.body_stall = 600s;  // longer than the test's own limit: only a hang-up ends it
  server.route("/stall", stall);
  server.route("/choices", [] {
    auto reply = HttpReply::redirect(300, "/elsewhere");
    reply.body = "pick one";
    return reply;
  }());
  server.route("/ok", HttpReply::text(200, "fine"));

  auto r = lumo::http::get(server.url("/stall"), {.stop_at_error_status = true});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 503);
  EXPECT_FALSE(r->body.has_value());
  ASSERT_TRUE(server.wait_for_sent(1));
  EXPECT_FALSE(server.sent()[0].complete);
  EXPECT_EQ(server.sent()[0].body_bytes, 4u);

  auto choices = lumo::http::get(server.url("/choices"), {.stop_at_error_status = true});
  ASSERT_TRUE(choices.has_value()) << choices.error();
  EXPECT_EQ(choices->status, 300);
  EXPECT_FALSE(choices->body.has_value());

  auto ok = lumo::http::get(server.url("/ok"), {.stop_at_error_status = true});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->body.value_or("?"), "fine");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpGet, RefusesUrlsThatAreNotAbsoluteHttp) {
  HttpServer server;
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {"ftp://" + authority + "/x", "unsupported URL scheme `ftp`"},
      {"file:///etc/passwd", "unsupported URL scheme `file`"},
      {"ws://" + authority + "/", "unsupported URL scheme `ws`"},
      {"/relative/path", "invalid URL: relative URL without a base"},
      {"//" + authority + "/x", "invalid URL: relative URL without a base"},
      {authority + "/x", "invalid URL: relative URL without a base"},
      {"localhost:8080/x", "unsupported URL scheme `localhost`"},
      {"", "invalid URL: relative URL without a base"},
      {"http://", "invalid URL: empty host"},
      {"http://127.0.0.1:65536/x", "invalid URL: invalid port number"},
      {"http://[::1/x", "invalid URL: invalid IPv6 address"},
      {std::string("http://127.0.0.\0/x", 18), "invalid URL: invalid domain character"},
  };
  for (const auto& c : cases) {
    auto r = lumo::http::get(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_THAT(r.error(), HasSubstr(c.text)) << c.url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpGet, AcceptsSchemeInCapitalsAndSurroundingBlanks) {
  HttpServer server;
  server.route("/ok", HttpReply::text(200, "ok"));
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  for (const std::string& url : {"HTTP://" + authority + "/ok", "  http://" + authority + "/ok \n",
                                 "http://" + authority + "/o\tk"}) {
    auto r = lumo::http::get(url);
    ASSERT_TRUE(r.has_value()) << url << ": " << r.error();
    EXPECT_EQ(r->status, 200) << url;
  }
}

// Whatever the URL parser accepts is fetched, at the address the parser reads.
TEST(HttpGet, FetchesTheAddressAsTheUrlParserReadsIt) {
  HttpServer server;
  server.fallback([](const lumo::test::HttpRequest&) { return HttpReply::text(200, "ok"); });
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string target;
  };
  const Case cases[] = {
      {"http:\\\\" + authority + "/a", "/a"},
      {"http:" + authority + "/a", "/a"},
      {"http:/" + authority + "/a", "/a"},
      {"http://" + authority + "\\base\\a", "/base/a"},
      {"http://" + authority, "/"},
      {"http://" + authority + "?q=1", "/?q=1"},
      {"HtTp://" + authority + "/x/./y/../z", "/x/z"},
      {"http://" + authority + "/a/%2e%2E/b/%2E", "/b/"},
      {"http://0x7f.1:" + std::to_string(server.port()) + "/hex", "/hex"},
      {"http://" + authority + "/p?q#fragment", "/p?q"},
      {std::string("http://") + authority + "/nul" + std::string(1, '\0') + "x", "/nul%00x"},
      // Bytes that the parser leaves as they are in a path and in a query.
      {"http://" + authority + "/p|^[]!$&'()*+,;=:@~", "/p|%5E[]!$&'()*+,;=:@~"},
      {"http://" + authority + "/q?a|b^c`d{e}\\f[g]h/?@", "/q?a|b^c`d{e}\\f[g]h/?@"},
  };
  for (const auto& c : cases) {
    auto r = lumo::http::get(c.url);
    ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error();
    EXPECT_EQ(r->status, 200) << c.url;
    EXPECT_EQ(r->effective_url, "http://" + authority + c.target) << c.url;
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, cases[i].target) << cases[i].url;
    EXPECT_EQ(reqs[i].header("Host"), authority) << cases[i].url;
  }
}

// Credentials in the URL go out as the parser reads them, decoded, to that host only: a relative
// redirect keeps them (the parser carries them over), a redirect to another host drops them.
TEST(HttpGet, CredentialsInTheUrlGoOnlyWhereTheParserKeepsThem) {
  HttpServer server;
  const std::string port = std::to_string(server.port());
  server.route("/from", HttpReply::redirect(302, "/same"));
  server.route("/same", HttpReply::redirect(302, "http://localhost:" + port + "/other"));
  server.fallback([](const lumo::test::HttpRequest&) { return HttpReply::text(200, "landed"); });
  auto r = lumo::http::get("http://us%65r:p%40ss@127.0.0.1:" + port + "/from");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body.value_or("?"), "landed");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
  EXPECT_EQ(reqs[1].header("Authorization"), "Basic dXNlcjpwQHNz");
  EXPECT_EQ(reqs[2].target, "/other");
  EXPECT_EQ(reqs[2].header("Authorization"), std::nullopt);
}

TEST(HttpGet, RedirectLocationIsReadAgainstTheUrlItCameFrom) {
  HttpServer server;
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string location;
    std::string target;  // where the redirect lands; empty: the request fails
  };
  const Case cases[] = {
      {"\\\\" + authority + "\\next", "/next"},
      {"http:to", "/dir/to"},
      {"../up b?x y", "/up%20b?x%20y"},
      {"//" + authority + "/a/../b", "/b"},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) {
    server.route("/dir/from", HttpReply::redirect(302, c.location));
    server.fallback([](const lumo::test::HttpRequest&) { return HttpReply::text(200, "landed"); });
    auto r = lumo::http::get(server.url("/dir/from"));
    if (c.target.empty()) {
      ASSERT_FALSE(r.has_value()) << c.location;
      EXPECT_EQ(r.error(), "invalid redirect URL: invalid IPv6 address");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.location << ": " << r.error();
    EXPECT_EQ(r->body.value_or("?"), "landed") << c.location;
    EXPECT_EQ(server.requests().back().target, c.target) << c.location;
  }
}

TEST(HttpGet, PercentEncodesSpacesAndNonAsciiAsAUrlParserWould) {
  HttpServer server;
  struct Case {
    std::string path;
    std::string target;
  };
  const Case cases[] = {
      {"/a b", "/a%20b"},
      {"/caf\xc3\xa9?q=\xc3\xa9 x&r='1'", "/caf%C3%A9?q=%C3%A9%20x&r=%271%27"},
      {"/already%20encoded?x=%2F", "/already%20encoded?x=%2F"},
      {"/p\"<>`{}", "/p%22%3C%3E%60%7B%7D"},
  };
  for (const auto& c : cases) {
    auto r = lumo::http::get(server.url(c.path));
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].target, cases[i].target);
}

TEST(HttpGet, RefusedConnectionIsTheClientsError) {
  auto r = lumo::http::get(closed_url());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("Couldn't connect"));
}

TEST(HttpGet, UsesTheProxyFromTheEnvironment) {
  HttpServer proxy;
  proxy.fallback([](const lumo::test::HttpRequest&) { return HttpReply::text(200, "via proxy"); });
  const std::string target = closed_url("/through");
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  auto r = lumo::http::get(target);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body.value_or("?"), "via proxy");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, target);  // absolute form: the request went to the proxy
}

// ---- GET deadlines ----------------------------------------------------------------------------

TEST(HttpGet, ShippedDeadlinesAreThirtySeconds) {
  lumo::http::GetOptions defaults;
  EXPECT_EQ(defaults.head_timeout, 30s);
  EXPECT_EQ(defaults.body_timeout, 30s);
  EXPECT_EQ(defaults.max_redirects, 10);
  EXPECT_EQ(lumo::http::PostOptions{}.total_timeout, 45s);
}

TEST(HttpGet, SlowHeadIsARequestError) {
  HttpServer server;
  HttpReply slow = HttpReply::text(200, "late");
  slow.head_delay = 60s;  // cut short when the server stops
  server.route("/slow", slow);
  server.route("/hop", HttpReply::redirect(301, "/slow"));

  for (const char* path : {"/slow", "/hop"}) {  // the limit spans the redirects
    const auto start = std::chrono::steady_clock::now();
    auto r = lumo::http::get(server.url(path), {.head_timeout = 300ms, .body_timeout = 60s});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), "timed out waiting for the response head after 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

TEST(HttpGet, StalledBodyIsABodyError) {
  HttpServer server;
  HttpReply stall = HttpReply::text(200, "0123456789");
  stall.stall_after = 4;
  stall.body_stall = 60s;
  server.route("/stall", stall);

  auto r = lumo::http::get(server.url("/stall"), {.head_timeout = 60s, .body_timeout = 300ms});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_FALSE(r->body.has_value());
  EXPECT_EQ(r->body.error(), "timed out waiting for the response body after 300 ms");
}

TEST(HttpGet, BodyDeadlineStartsWhenTheHeadArrives) {
  // Each phase stays well inside its own limit while both together exceed either one.
  HttpServer server;
  HttpReply reply = HttpReply::text(200, "abcdef");
  reply.head_delay = 2s;
  reply.stall_after = 3;
  reply.body_stall = 2s;
  server.route("/both", reply);
  auto r = lumo::http::get(server.url("/both"), {.head_timeout = 3500ms, .body_timeout = 3500ms});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body.value_or("?"), "abcdef");
}

TEST(HttpGet, TruncatedBodyIsABodyError) {
  HttpServer server;
  server.route("/short", HttpReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a few bytes"));
  auto r = lumo::http::get(server.url("/short"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_FALSE(r->body.has_value());
  EXPECT_THAT(r->body.error(), HasSubstr("transfer closed"));
}

TEST(HttpGet, GarbageInsteadOfAHeadIsARequestError) {
  HttpServer server;
  server.route("/junk", HttpReply::bytes("this is not http\r\n\r\n"));
  auto r = lumo::http::get(server.url("/junk"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

// ---- POST -------------------------------------------------------------------------------------

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  s[0] = '\0';
  s[n / 2] = '\0';
  return s;
}

TEST(HttpPost, BodyAndHeadersArriveByteExact) {
  HttpServer server;
  server.route("/upload", HttpReply::text(200, R"({"ok":true})", "application/json"));
  const std::string body = random_bytes(1536 * 1024);
  const std::vector<lumo::http::Header> headers = {
      {"x-overlay-token", "tok\tén"}, {"x-job-id", "job-1"}, {"content-type", "application/zip"}, {"x-empty", ""}};

  auto r = lumo::http::post(server.url("/upload"), headers, body);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.value_or("?"), R"({"ok":true})");
  EXPECT_EQ(r->header("content-type"), "application/json");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/upload");
  EXPECT_TRUE(req.body == body) << "body differs, " << req.body.size() << " bytes arrived";
  EXPECT_EQ(req.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(req.header("x-overlay-token"), "tok\tén");
  EXPECT_EQ(req.header("x-job-id"), "job-1");
  EXPECT_EQ(req.header("x-empty"), "");
  EXPECT_EQ(req.header("Content-Type"), "application/zip");
  EXPECT_FALSE(req.has_header("Expect"));
  EXPECT_FALSE(req.has_header("User-Agent"));
  EXPECT_EQ(req.header("Accept"), "*/*");
  // Headers in the order given, after the request line's Host.
  std::vector<std::string> names;
  for (const auto& [n, v] : req.headers)
    if (n.starts_with("x-")) names.push_back(n);
  EXPECT_THAT(names, testing::ElementsAre("x-overlay-token", "x-job-id", "x-empty"));
}

TEST(HttpPost, EmptyBodyAndNoContentTypeUnlessGiven) {
  HttpServer server;
  auto r = lumo::http::post(server.url("/report"), {}, "");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_FALSE(reqs[0].has_header("Content-Type"));
}

TEST(HttpPost, ErrorReplyKeepsStatusAndBody) {
  HttpServer server;
  server.route("/upload", [](const lumo::test::HttpRequest& req) {
    return HttpReply::text(req.body == "zip" ? 500 : 400, R"({"error":"disk full"})", "application/json");
  });
  auto r = lumo::http::post(server.url("/upload"), {}, "zip");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.value_or("?"), R"({"error":"disk full"})");
}

TEST(HttpPost, RedirectsKeepThePostOnlyFor307And308) {
  for (int code : {301, 302, 303, 307, 308}) {
    HttpServer server;
    server.route("/upload", HttpReply::redirect(code, "/moved"));
    server.route("/moved", HttpReply::text(200, "stored"));
    auto r = lumo::http::post(server.url("/upload"), {{"x-job-id", "9"}}, "zip bytes");
    ASSERT_TRUE(r.has_value()) << code << ": " << r.error();
    EXPECT_EQ(r->body.value_or("?"), "stored") << code;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << code;
    const bool again = code == 307 || code == 308;
    EXPECT_EQ(reqs[1].method, again ? "POST" : "GET") << code;
    EXPECT_EQ(reqs[1].body, again ? "zip bytes" : "") << code;
    EXPECT_EQ(reqs[1].header("x-job-id"), "9") << code;
  }
}

TEST(HttpPost, RefusesHeadersThatCannotBeSentAndSendsNothing) {
  HttpServer server;
  struct Case {
    lumo::http::Header header;
    std::string text;
  };
  const Case cases[] = {
      {{"x-job-id", "a\nInjected: yes"}, "invalid value for HTTP header `x-job-id`"},
      {{"x-job-id", "a\rb"}, "invalid value for HTTP header `x-job-id`"},
      {{"x-job-id", std::string("a\0b", 3)}, "invalid value for HTTP header `x-job-id`"},
      {{"x-job-id", "a\x7f"}, "invalid value for HTTP header `x-job-id`"},
      {{"bad name", "v"}, "invalid HTTP header name `bad name`"},
      {{"", "v"}, "invalid HTTP header name ``"},
      {{"x:y", "v"}, "invalid HTTP header name `x:y`"},
  };
  for (const auto& c : cases) {
    auto r = lumo::http::post(server.url("/upload"), {c.header}, "body");
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(HttpPost, RefusedConnectionAndBadUrl) {
  auto refused = lumo::http::post(closed_url("/upload"), {}, "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("Couldn't connect"));
  auto bad = lumo::http::post("wss://127.0.0.1/upload", {}, "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), HasSubstr("unsupported URL scheme `wss`"));
}

TEST(HttpPost, TotalLimitBeforeTheReplyIsARequestError) {
  HttpServer server;
  HttpReply slow = HttpReply::text(200, "late");
  slow.head_delay = 60s;
  server.route("/upload", slow);
  const auto start = std::chrono::steady_clock::now();
  auto r = lumo::http::post(server.url("/upload"), {}, "x", {.total_timeout = 300ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(HttpPost, TotalLimitDuringTheBodyIsABodyError) {
  HttpServer server;
  HttpReply stall = HttpReply::text(200, R"({"ok":true})");
  stall.stall_after = 3;
  stall.body_stall = 60s;
  server.route("/upload", stall);
  auto r = lumo::http::post(server.url("/upload"), {}, "x", {.total_timeout = 500ms});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_FALSE(r->body.has_value());
  EXPECT_THAT(r->body.error(), HasSubstr("timed out"));
}

TEST(HttpPost, AsyncPostRunsOnTheBlockingPool) {
  HttpServer server;
  server.route("/upload", HttpReply::text(201, "stored"));
  lumo::async::Runtime runtime(1, 1);
  auto future = boost::asio::co_spawn(
      runtime.context(),
      [&]() -> lumo::async::Task<lumo::Result<lumo::http::Response>> {
        std::vector<lumo::http::Header> headers{{"x-job-id", "7"}};  // g++ 12 rejects a braced list inside co_await
        co_return co_await lumo::http::async_post(server.url("/upload"), std::move(headers), std::string("zip\0", 4));
      },
      boost::asio::use_future);
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  auto r = future.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body.value_or("?"), "stored");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, std::string("zip\0", 4));
}

// ---- TLS trust ------------------------------------------------------------------------------

TEST(HttpTls, CaFileOverrideFollowsSslCertFile) {
  ::setenv("SSL_CERT_FILE", "/tmp/test-ca.pem", 1);
  EXPECT_EQ(lumo::http::ca_file_override(), "/tmp/test-ca.pem");
  ::setenv("SSL_CERT_FILE", "", 1);
  EXPECT_EQ(lumo::http::ca_file_override(), std::nullopt);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(lumo::http::ca_file_override(), std::nullopt);
}

}  // namespace
