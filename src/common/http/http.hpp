// HTTP client on libcurl. Every call makes a fresh client; calls block the calling thread.
// From a coroutine, run them on the blocking pool (`co_await async::run_blocking(...)`).
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::http {

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order
  std::string effective_url;    // after redirects
  // The body, or the client's error text when reading it failed (after the head had arrived) or
  // was left unread (GetOptions::stop_at_error_status).
  Result<std::string> body;

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct GetOptions {
  // Until the head of the final response has arrived (redirects included).
  std::chrono::milliseconds head_timeout{30'000};
  // After the head, for the whole body.
  std::chrono::milliseconds body_timeout{30'000};
  long max_redirects = 10;
  // Redirects to anything but https fail the request (for what must arrive over TLS), with
  // kRedirectLeavesHttps.
  bool https_only_redirects = false;
  // The body of a final response whose status is outside 200-299 is not read: the transfer ends
  // as soon as its head has arrived, and Response::body holds an error.
  bool stop_at_error_status = false;
};

// The request error of a redirect that `https_only_redirects` refuses.
inline constexpr std::string_view kRedirectLeavesHttps = "redirect refused: it leaves https";

// Blocking GET: Accept "*/*", no user agent, the system proxy settings, up to 10 redirects, no
// connect limit of its own. Only 301, 302, 303, 307 and 308 with a Location are followed; any
// other response (a 300 or 304 included) is final. The outer error is a failed request (no
// connection, bad URL, failed redirect, head time limit); a failure while reading the body lands
// in Response::body.
// `url` is read by the URL Standard (common/url) and the request goes to its serialization, so
// whatever that parser accepts as an absolute http or https URL is fetched as the parser reads it;
// a redirect's Location is read the same way against the URL it came from. Error texts are
// "invalid URL: " with the parser's text, "unsupported URL scheme `ftp`: ...", curl's own ("Failed
// to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"), "Maximum (10) redirects
// followed", kRedirectLeavesHttps, or "timed out waiting for the response head after 30 s" / "...
// for the response body after 30 s".
Result<Response> get(const std::string& url, const GetOptions& options = {});

struct PostOptions {
  std::chrono::milliseconds total_timeout{45'000};  // from connecting to the end of the body
  long max_redirects = 10;
  bool https_only_redirects = false;  // as for GET
};

// Blocking POST of `body` with `headers` (added to the client's defaults). The body goes out
// byte-exact with its length and without "Expect: 100-continue"; no Content-Type unless `headers`
// give one. A header whose name is not a token or whose value holds a control byte other than tab
// fails the request before anything is sent ("invalid value for HTTP header `x-job-id`"). The total
// limit ends the request (outer error) before the head, or the body (Response::body) after it.
// Redirects as for GET; a 301, 302 or 303 turns the request into a GET without a body, a 307 or
// 308 sends the POST again.
Result<Response> post(const std::string& url, const std::vector<Header>& headers, std::string_view body,
                      const PostOptions& options = {});

// A header value may hold tabs, visible ASCII and bytes >= 0x80, never a control byte: a line
// break would let a value add headers of its own.
bool is_valid_header_value(std::string_view value);

// The charset parameter of a Content-Type value that is a valid media type (type/subtype, then
// `;name=value` parameters, values as tokens or quoted strings); nullopt otherwise.
std::optional<std::string> media_type_charset(std::string_view content_type);

}  // namespace lumo::http

// Coroutine forms (run on the blocking pool): common/http/http_async.hpp.
