// A small HTTP/1.1 server for tests: listens on 127.0.0.1 with a port of the system's choice, serves
// canned replies per route (with optional delays, stalls, redirects, raw bytes or large generated
// bodies), records every request it reads and how far each reply got. Header-only, plain POSIX
// sockets, one thread per connection.
//
//   lumo::test::HttpServer server;
//   server.route("/file.zip", lumo::test::HttpReply::text(200, bytes, "application/zip"));
//   server.route("/old", lumo::test::HttpReply::redirect(301, "/file.zip"));
//   auto r = lumo::http::get(server.url("/old"));
//   EXPECT_EQ(server.requests().size(), 2u);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lumo::test {

// The machine's proxy settings must not divert the tests' loopback requests.
inline void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
}


namespace http_server_detail {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

inline std::string reason_phrase(int status) {
  static const std::map<int, std::string> phrases = {
      {100, "Continue"},     {200, "OK"},           {201, "Created"},
      {204, "No Content"},   {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"},    {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},    {405, "Method Not Allowed"},
      {413, "Payload Too Large"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string("Status") : it->second;
}

}  // namespace http_server_detail

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/path?query", or absolute form through a proxy
  std::string version;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;    // de-chunked when sent chunked

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (http_server_detail::iequals(n, name)) return v;
    return std::nullopt;
  }
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct HttpReply {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  HeaderList headers;
  std::string body;
  // Wait this long after reading the request before sending anything.
  std::chrono::milliseconds head_delay{0};
  // After the head and the first `stall_after` bytes of the body, wait this long before the rest.
  std::chrono::milliseconds body_stall{0};
  std::size_t stall_after = 0;
  // Adds "Content-Length: body.size()" unless `headers` already hold Content-Length or
  // Transfer-Encoding (then `body` goes out as given, e.g. already chunked or deliberately short).
  bool auto_content_length = true;
  // When set, the body is this many filler bytes ('x'), made as they are sent (never held whole),
  // instead of `body`.
  std::optional<std::size_t> generated_body;
  // Close the connection after this reply (sends "Connection: close").
  bool close = false;
  // Send exactly these bytes instead of a formatted reply, then close.
  std::optional<std::string> raw;

  static HttpReply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8") {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
  }
  static HttpReply redirect(int status, std::string location) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  static HttpReply bytes(std::string raw_bytes) {
    HttpReply r;
    r.raw = std::move(raw_bytes);
    return r;
  }
};

// A loopback port that nothing listens on (bound once by us, then released), for refused connects.
inline std::uint16_t closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// How the sending of one reply ended.
struct SentReply {
  std::string target;
  std::size_t body_bytes = 0;  // body bytes handed to the socket
  bool complete = false;       // false: the peer went away (or the server stopped) first
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("test server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HttpServer() { stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Serves `reply` for `target`: an exact match of the request target first, else of its path
  // (query dropped; an absolute-form target counts by its path).
  void route(std::string target, HttpReply reply) {
    route(std::move(target), [reply = std::move(reply)](const HttpRequest&) { return reply; });
  }
  void route(std::string target, HttpHandler handler) {
    std::lock_guard lock(mutex_);
    routes_[std::move(target)] = std::move(handler);
  }
  // For targets without a route; by default 404 "not found".
  void fallback(HttpHandler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until at least `n` requests were read; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  std::size_t connection_count() const { return accepted_.load(); }

  // Every reply whose sending has ended, in that order.
  std::vector<SentReply> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits until the sending of at least `n` replies has ended; false on time-out.
  bool wait_for_sent(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
  }

  // Closes every connection (ending pending delays at once) and joins the threads.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ++accepted_;
      open_fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Sleeps for `d` unless the server stops or the peer hangs up first (stop() shuts the socket
  // down, which ends the wait as well); false when the reply is not to go on.
  bool pause(int fd, std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd, POLLRDHUP, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    }
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more bytes into `buf`; false on end of stream or error.
  static bool fill(int fd, std::string& buf) {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  // Reads one request from `fd`; `buf` keeps bytes already read past it.
  static std::optional<HttpRequest> read_request(int fd, std::string& buf) {
    using namespace http_server_detail;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > (1u << 20) || !fill(fd, buf)) return std::nullopt;
    }
    std::string_view head(buf.data(), end);
    HttpRequest req;
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto s1 = request_line.find(' ');
    auto s2 = request_line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
    req.method = request_line.substr(0, s1);
    req.target = request_line.substr(s1 + 1, s2 - s1 - 1);
    req.version = request_line.substr(s2 + 1);
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
      pos = next + 2;
    }
    buf.erase(0, end + 4);

    auto te = req.header("Transfer-Encoding");
    if (te && iequals(trim(*te), "chunked")) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos)
          if (!fill(fd, buf)) return std::nullopt;
        std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
        buf.erase(0, eol + 2);
        if (size == 0) {  // trailers end with an empty line
          std::size_t blank;
          while ((blank = buf.find("\r\n")) == std::string::npos)
            if (!fill(fd, buf)) return std::nullopt;
          while (blank != 0) {
            buf.erase(0, blank + 2);
            while ((blank = buf.find("\r\n")) == std::string::npos)
              if (!fill(fd, buf)) return std::nullopt;
          }
          buf.erase(0, 2);
          break;
        }
        while (buf.size() < size + 2)
          if (!fill(fd, buf)) return std::nullopt;
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
      }
    } else if (auto cl = req.header("Content-Length")) {
      std::size_t size = std::stoul(*cl);
      while (buf.size() < size)
        if (!fill(fd, buf)) return std::nullopt;
      req.body = buf.substr(0, size);
      buf.erase(0, size);
    }
    return req;
  }

  HttpHandler find_handler(const std::string& target) {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(target); it != routes_.end()) return it->second;
    std::string path = target;
    if (auto scheme = path.find("://"); scheme != std::string::npos && path.front() != '/') {
      auto slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    if (auto it = routes_.find(path); it != routes_.end()) return it->second;
    if (fallback_) return fallback_;
    return [](const HttpRequest&) { return HttpReply::text(404, "not found"); };
  }

  // Sends `reply`, noting in `sent` how far it got; false when the connection is to be closed.
  bool send_reply(int fd, const HttpRequest& req, const HttpReply& reply, SentReply& sent) {
    using namespace http_server_detail;
    if (!pause(fd, reply.head_delay)) return false;
    if (reply.raw) {
      sent.complete = send_all(fd, *reply.raw);
      return false;
    }
    const std::size_t body_size = reply.generated_body ? *reply.generated_body : reply.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? reason_phrase(reply.status) : reply.reason) + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : reply.headers) {
      head += n + ": " + v + "\r\n";
      if (iequals(n, "Content-Length") || iequals(n, "Transfer-Encoding")) has_length = true;
    }
    const bool no_body = req.method == "HEAD" || reply.status == 204 || reply.status == 304 ||
                         (reply.status >= 100 && reply.status < 200);
    if (reply.auto_content_length && !has_length && reply.status != 204 && reply.status != 304)
      head += "Content-Length: " + std::to_string(body_size) + "\r\n";
    if (reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    if (no_body) {
      sent.complete = send_all(fd, head);
      return sent.complete && !reply.close;
    }
    if (!send_all(fd, head)) return false;

    // The body in pieces, so that `sent` shows how much of it left before the peer went away.
    const std::string filler(reply.generated_body ? std::min<std::size_t>(body_size, 65536) : 0, 'x');
    auto send_body = [&](std::size_t from, std::size_t to) {
      while (from < to) {
        const std::size_t n = std::min<std::size_t>(to - from, 65536);
        const std::string_view piece =
            reply.generated_body ? std::string_view(filler).substr(0, n) : std::string_view(reply.body).substr(from, n);
        if (!send_all(fd, piece)) return false;
        from += n;
        sent.body_bytes = from;
      }
      return true;
    };
    const std::size_t first = reply.body_stall.count() > 0 ? std::min(reply.stall_after, body_size) : body_size;
    if (!send_body(0, first)) return false;
    if (first < body_size || reply.body_stall.count() > 0) {
      if (!pause(fd, reply.body_stall)) return false;
      if (!send_body(first, body_size)) return false;
    }
    sent.complete = true;
    return !reply.close;
  }

  void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    for (;;) {
      std::optional<HttpRequest> req;
      try {
        req = read_request(fd, buf);
      } catch (const std::exception&) {  // a malformed length
      }
      if (!req) break;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*req);
      }
      changed_.notify_all();
      HttpReply reply = find_handler(req->target)(*req);
      SentReply sent{req->target};
      const bool keep_open = send_reply(fd, *req, reply, sent);
      {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(sent));
      }
      changed_.notify_all();
      if (!keep_open) break;
      auto connection = req->header("Connection");
      if (connection && http_server_detail::iequals(*connection, "close")) break;
    }
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::map<std::string, HttpHandler> routes_;
  HttpHandler fallback_;
  std::vector<HttpRequest> requests_;
  std::vector<SentReply> sent_;
};

}  // namespace lumo::test
