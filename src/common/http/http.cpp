#include "common/http/http.hpp"

#include "common/http/tls.hpp"
#include "common/url/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace lumo::http {
namespace {

using Clock = std::chrono::steady_clock;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "30 s" for whole seconds, "250 ms" otherwise.
std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// curl_global_init is not safe to race with itself or with handle creation; a function-local static
// runs it exactly once.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Every request, redirects included, goes to the URL Standard's serialization of its address:
// curl reads only part of what the URL parser accepts (backslashes, a missing "//"), and reads some
// of it differently, so the raw text never reaches it. The fragment is no part of a request; in an
// http(s) href the first '#' can only start it.
Result<url::Url> parse_request_url(std::string_view text, const url::Url* base = nullptr) {
  auto parsed = url::parse(text, base);
  if (!parsed) return fail("invalid URL: " + parsed.error());
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return fail("unsupported URL scheme `" + parsed->scheme() + "`: only http and https URLs are fetched");
  return parsed;
}

std::string request_href(const url::Url& address) {
  std::string href = address.href();
  if (const auto hash = href.find('#'); hash != std::string::npos) href.resize(hash);
  return href;
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The redirects this client follows; any other status, a 300 or 304 included, is final.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// What the callbacks collect, for one response at a time: curl hands the head of every response
// (interim ones too) to the header callback; only the last one is kept.
struct Transfer {
  bool stop_at_error_status = false;
  long status = 0;
  bool saw_location = false;
  std::vector<Header> headers;
  std::string body;
  bool redirect = false;   // the head was that of a redirect to follow
  bool head_done = false;  // the head of the final response has arrived
  bool stopped = false;    // ended at the head of a final response outside 2xx
  Clock::time_point head_time;
};

void start_response(Transfer& t, std::string_view status_line) {
  t.status = 0;
  t.saw_location = false;
  t.redirect = false;
  t.headers.clear();
  t.body.clear();
  auto space = status_line.find(' ');
  if (space == std::string_view::npos) return;
  long code = 0;
  for (std::size_t i = space + 1; i < status_line.size() && status_line[i] >= '0' && status_line[i] <= '9'; ++i)
    code = code * 10 + (status_line[i] - '0');
  t.status = code;
}

void mark_final(Transfer& t) {
  t.head_done = true;
  t.head_time = Clock::now();
}

// Growing a large body by doubling costs more than the transfer on loopback; trust a declared
// length up to a modest cap.
void reserve_for_declared_length(Transfer& t) {
  constexpr std::size_t cap = 64u << 20;
  for (const auto& h : t.headers) {
    if (!iequals(h.name, "content-length")) continue;
    std::size_t n = 0;
    for (char c : h.value) {
      if (c < '0' || c > '9' || n > cap) return;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    t.body.reserve(std::min(n, cap));
    return;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t.head_done) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.empty()) {
    // End of a head. Informational heads and redirects that are followed are not final.
    if (t.status >= 100 && t.status < 200) return len;
    if (is_followed_redirect(t.status) && t.saw_location) {
      t.redirect = true;
      return len;
    }
    mark_final(t);
    if (t.stop_at_error_status && !is_success(t.status)) {
      t.stopped = true;
      return 0;  // ends the transfer before any of the body is read
    }
    reserve_for_declared_length(t);
    return len;
  }
  if (line.starts_with("HTTP/")) {  // '/' cannot occur in a header name
    start_response(t, line);
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {  // obsolete line folding
    auto more = trim_ows(line);
    if (!more.empty()) {
      auto& value = t.headers.back().value;
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  Header h{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))};
  if (iequals(h.name, "location") && !h.value.empty()) t.saw_location = true;
  t.headers.push_back(std::move(h));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.redirect) t.body.append(data, size * count);  // a redirect's own body is dropped
  return size * count;
}

struct Limits {
  std::optional<std::chrono::milliseconds> head;
  std::optional<std::chrono::milliseconds> body;
  std::optional<std::chrono::milliseconds> total;  // curl's own, over every redirect
};

struct Redirects {
  long max = 10;
  bool https_only = false;
  bool post = false;  // the request is a POST (a 301, 302 or 303 turns it into a GET)
};

Result<EasyPtr> make_easy(const std::string& url, Transfer& t, char* errbuf) {
  if (!global_init()) return fail("could not initialise the HTTP library");
  EasyPtr easy(curl_easy_init());
  if (!easy) return fail("could not create an HTTP client");
  CURL* h = easy.get();
  errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return fail(errbuf[0] ? std::string(errbuf) : std::string("invalid URL"));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by perform(), which chooses the statuses it follows.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy tunnel's own "200 Connection established" head is not the server's response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (auto ca = ca_file_override()) curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Proxies come from the environment (curl's default); no user agent and "Accept: */*" are curl's
  // defaults as well.
  return easy;
}

enum class End { finished, head_timeout, body_timeout, multi_error };

// Drives one exchange with curl_multi_poll so that our own deadlines fire on time rather than at
// curl's once-a-second progress callback. The head deadline counts from `start`, the first request.
End run_exchange(CURLM* multi, CURL* easy, Transfer& t, Limits limits, Clock::time_point start, CURLcode& code,
                 CURLMcode& multi_code) {
  multi_code = curl_multi_add_handle(multi, easy);
  if (multi_code != CURLM_OK) return End::multi_error;
  End end = End::finished;
  for (;;) {
    int running = 0;
    multi_code = curl_multi_perform(multi, &running);
    if (multi_code != CURLM_OK) {
      end = End::multi_error;
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;

    auto deadline = Clock::time_point::max();
    if (!t.head_done && limits.head) deadline = start + *limits.head;
    if (t.head_done && limits.body) deadline = t.head_time + *limits.body;
    const auto now = Clock::now();
    if (now >= deadline) {
      end = t.head_done ? End::body_timeout : End::head_timeout;
      break;
    }
    // Wake at the deadline (rounded up, so we never spin on a sub-millisecond rest); curl shortens
    // the wait itself when its own timers are due.
    long long wait_ms = 1000;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = std::clamp<long long>(left, 1, 1000);
    }
    multi_code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (multi_code != CURLM_OK) {
      end = End::multi_error;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return end;
}

// The first non-empty Location of the head in `t`.
std::string_view location_of(const Transfer& t) {
  for (const auto& h : t.headers)
    if (iequals(h.name, "location") && !h.value.empty()) return h.value;
  return {};
}

// One exchange after another while the reply is a redirect to follow; connections are reused
// through the multi handle's cache. `address` is the URL of the request in flight.
Result<Response> perform(CURL* easy, Transfer& t, char* errbuf, Limits limits, Redirects redirects, url::Url address) {
  MultiPtr multi(curl_multi_init());
  if (!multi) return fail("could not create an HTTP client");

  const auto start = Clock::now();
  long followed = 0;
  std::optional<std::string> error;
  for (;;) {
    if (limits.total) {
      const auto left = *limits.total - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
    }
    CURLcode code = CURLE_OK;
    CURLMcode multi_code = CURLM_OK;
    const End end = run_exchange(multi.get(), easy, t, limits, start, code, multi_code);
    switch (end) {
      case End::finished:
        if (code != CURLE_OK && !t.stopped)
          error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        break;
      case End::head_timeout:
        error = "timed out waiting for the response head after " + describe(*limits.head);
        break;
      case End::body_timeout:
        error = "timed out waiting for the response body after " + describe(*limits.body);
        break;
      case End::multi_error:
        error = curl_multi_strerror(multi_code);
        break;
    }
    if (error || !t.redirect) break;

    if (redirects.max >= 0 && followed >= redirects.max)
      return fail("Maximum (" + std::to_string(redirects.max) + ") redirects followed");
    // The Location is read against the URL it came from, as the URL parser reads it.
    auto next = url::parse(location_of(t), &address);
    if (!next) return fail("invalid redirect URL: " + next.error());
    if (redirects.https_only && next->scheme() != "https") return fail(std::string(kRedirectLeavesHttps));
    auto target = parse_request_url(next->href());
    if (!target) return fail(std::move(target.error()));
    address = std::move(*target);
    if (redirects.post && t.status != 307 && t.status != 308) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      redirects.post = false;
    }
    errbuf[0] = '\0';
    if (curl_easy_setopt(easy, CURLOPT_URL, request_href(address).c_str()) != CURLE_OK)
      return fail(errbuf[0] ? std::string(errbuf) : std::string("invalid redirect URL"));
    ++followed;
    t.redirect = false;
  }
  if (error && !t.head_done) return fail(std::move(*error));

  Response r;
  r.status = t.status;
  if (r.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
  r.headers = std::move(t.headers);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) r.effective_url = effective;
  if (error)
    r.body = fail(std::move(*error));
  else if (t.stopped)
    r.body = fail("the body of a response with status " + std::to_string(r.status) + " is not read");
  else
    r.body = std::move(t.body);
  return r;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::optional<std::string> media_type_charset(std::string_view value) {
  auto is_token = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  const auto semicolon = value.find(';');
  const std::string_view essence = trim(value.substr(0, semicolon));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
    return std::nullopt;
  std::optional<std::string> charset;
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : value.substr(semicolon + 1);
  while (!trim(rest).empty()) {
    rest = trim(rest);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(rest.substr(0, eq));
    if (!is_token(name)) return std::nullopt;
    rest.remove_prefix(eq + 1);
    std::string param;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        param += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;  // unterminated quoted string
      rest.remove_prefix(i + 1);
      const auto next = rest.find(';');
      if (!trim(rest.substr(0, next)).empty()) return std::nullopt;
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      const auto next = rest.find(';');
      const std::string_view token = trim(rest.substr(0, next));
      if (!is_token(token)) return std::nullopt;
      param = std::string(token);
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "charset" && !charset) charset = std::move(param);
  }
  return charset;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

Result<Response> get(const std::string& url, const GetOptions& options) {
  auto address = parse_request_url(url);
  if (!address) return fail(std::move(address.error()));
  Transfer t;
  t.stop_at_error_status = options.stop_at_error_status;
  char errbuf[CURL_ERROR_SIZE];
  auto easy = make_easy(request_href(*address), t, errbuf);
  if (!easy) return fail(std::move(easy.error()));
  curl_easy_setopt(easy->get(), CURLOPT_HTTPGET, 1L);
  return perform(easy->get(), t, errbuf, Limits{options.head_timeout, options.body_timeout, std::nullopt},
                 Redirects{options.max_redirects, options.https_only_redirects, false}, std::move(*address));
}

Result<Response> post(const std::string& url, const std::vector<Header>& headers, std::string_view body,
                      const PostOptions& options) {
  auto address = parse_request_url(url);
  if (!address) return fail(std::move(address.error()));

  SlistPtr list;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const auto& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        }))
      return fail("invalid HTTP header name `" + h.name + "`");
    if (!is_valid_header_value(h.value)) return fail("invalid value for HTTP header `" + h.name + "`");
    if (iequals(h.name, "content-type")) has_content_type = true;
    // curl reads "Name:" as "drop this header"; "Name;" sends it with an empty value.
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return fail("out of memory");
  }
  // No 100-continue round trip before large bodies, and no form content type that was not asked for.
  if (!add("Expect:")) return fail("out of memory");
  if (!has_content_type && !add("Content-Type:")) return fail("out of memory");

  Transfer t;
  char errbuf[CURL_ERROR_SIZE];
  auto easy = make_easy(request_href(*address), t, errbuf);
  if (!easy) return fail(std::move(easy.error()));
  CURL* h = easy->get();
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Never a null pointer: with one, curl would read the body from a callback (stdin by default).
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  return perform(h, t, errbuf, Limits{std::nullopt, std::nullopt, options.total_timeout},
                 Redirects{options.max_redirects, options.https_only_redirects, true}, std::move(*address));
}

}  // namespace lumo::http
