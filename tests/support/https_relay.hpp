// HTTPS for tests: a throwaway CA with a certificate for 127.0.0.1 (made with the openssl command
// line tool), and a TLS listener on 127.0.0.1 that relays every connection to a plain HttpServer,
// so that its routes, redirects and request log work over https. Header-only; needs libssl.
//
//   lumo::test::TestCertificates certs;            // certs.ok() is false without the openssl tool
//   lumo::test::HttpServer backend;
//   lumo::test::HttpsRelay https(certs, backend.port());
//   ::setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
//   auto r = lumo::http::get(https.url("/manifest.json"));
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumo::test {

// A CA ("ca.pem"), a server certificate for IP 127.0.0.1 signed by it, and an unrelated
// self-signed certificate ("other.pem") for a trust store that must refuse the server.
class TestCertificates {
 public:
  TestCertificates() {
    if (!run("command -v openssl")) return;
    char tmpl[] = "/tmp/lumo-certs-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ = run("cd " + dir_.string() + " && openssl req -x509" + key +
              " -keyout ca.key -out ca.pem -days 2 -subj /CN=LumoTestCA"
              " && openssl req" + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
              " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
              " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
              " -extfile ext.cnf -out server.pem"
              " && openssl req -x509" + key + " -keyout other.key -out other.pem -days 2 -subj /CN=Other");
  }
  ~TestCertificates() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path other_ca_file() const { return dir_ / "other.pem"; }
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

 private:
  static bool run(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
  }
  std::filesystem::path dir_;
  bool ok_ = false;
};

class HttpsRelay {
 public:
  HttpsRelay(const TestCertificates& certs, std::uint16_t backend_port) : backend_port_(backend_port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certs.cert_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx_) SSL_CTX_free(ctx_);
      throw std::runtime_error("test relay: cannot load the server certificate");
    }
    // OpenSSL writes to a socket the client may have closed.
    ::signal(SIGPIPE, SIG_IGN);
    // Non-application records (tickets, alerts) make SSL_read return instead of blocking.
    SSL_CTX_clear_mode(ctx_, SSL_MODE_AUTO_RETRY);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      SSL_CTX_free(ctx_);
      throw std::runtime_error("test relay: bind/listen failed");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HttpsRelay() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    SSL_CTX_free(ctx_);
  }
  HttpsRelay(const HttpsRelay&) = delete;
  HttpsRelay& operator=(const HttpsRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      connections_.emplace_back([this, fd] { relay(fd); });
    }
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= std::size_t(n);
    }
    return true;
  }

  void relay(int client_fd) {
    int one = 1;
    ::setsockopt(client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client_fd);
    int backend_fd = -1;
    if (SSL_accept(ssl) == 1) {
      backend_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(backend_port_);
      if (backend_fd >= 0) ::setsockopt(backend_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (backend_fd >= 0 && ::connect(backend_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        bool stopping;
        {
          std::lock_guard lock(mutex_);
          open_fds_.push_back(backend_fd);
          stopping = stopping_;
        }
        if (!stopping) pump(ssl, client_fd, backend_fd);
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    for (int fd : {client_fd, backend_fd}) {
      if (fd < 0) continue;
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
    }
  }

  // Copies bytes both ways until either side closes.
  static void pump(SSL* ssl, int client_fd, int backend_fd) {
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{client_fd, POLLIN, 0}, {backend_fd, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
          return;
        }
        if (!send_all(backend_fd, buf, std::size_t(n))) return;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(backend_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (SSL_write(ssl, buf, int(n)) <= 0) return;
      }
    }
  }

  std::uint16_t backend_port_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
};

}  // namespace lumo::test
