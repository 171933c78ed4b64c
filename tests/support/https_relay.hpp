// HTTPS for tests: a throwaway CA with a certificate for 127.0.0.1 (made with libcrypto), and a
// TLS listener on 127.0.0.1 that relays every connection to a plain HttpServer,
// so that its routes, redirects and request log work over https. Header-only; needs libssl.
//
//   lumo::test::TestCertificates certs;            // certs.ok() is false when they could not be made
//   lumo::test::HttpServer backend;
//   lumo::test::HttpsRelay https(certs, backend.port());
//   ::setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
//   auto r = lumo::http::get(https.url("/manifest.json"));
#pragma once

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lumo::test {

// A CA ("ca.pem"), a server certificate for IP 127.0.0.1 signed by it, and an unrelated
// self-signed certificate ("other.pem") for a trust store that must refuse the server. Made with
// libcrypto in the process, so no command line tool is needed.
class TestCertificates {
 public:
  // Leaves ok_ false when the temporary directory cannot be made; dir_ then stays empty and the
  // path getters name bare file names in the current directory, so callers check ok() before using
  // them.
  TestCertificates() {
    char tmpl[] = "/tmp/lumo-certs-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    // A failed key generation yields null, which make() turns into a null certificate, so ok_ ends
    // up false rather than anything crashing.
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    EVP_PKEY* other_key = EVP_EC_gen("P-256");
    // The CA must be made before the server certificate: its subject name becomes the server's
    // issuer name, and its subject key identifier feeds the server's authority key identifier.
    // Serials 1, 2 and 3 keep the three certificates distinct.
    X509* ca = make("LumoTestCA", ca_key, nullptr, ca_key, 1);
    X509* server = make("127.0.0.1", server_key, ca, ca_key, 2);
    X509* other = make("Other", other_key, nullptr, other_key, 3);
    // The writes short-circuit, so after the first failed write the remaining files are not
    // written at all.
    ok_ = ca && server && other && write_cert(ca_file(), ca) && write_cert(cert_file(), server) &&
          write_cert(other_ca_file(), other) && write_key(key_file(), server_key);
    // The objects are freed on every path; freeing a null certificate or key is a no-op in
    // OpenSSL, which covers failed generation.
    for (X509* x : {ca, server, other}) X509_free(x);
    for (EVP_PKEY* k : {ca_key, server_key, other_key}) EVP_PKEY_free(k);
  }
  ~TestCertificates() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // One set for the whole test program, made on first use.
  static TestCertificates& shared() {
    // A function-local static, so C++ initialises it once even under concurrent first calls, and
    // its destructor removes the directory at program exit.
    static TestCertificates certs;
    return certs;
  }

  bool ok() const { return ok_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path other_ca_file() const { return dir_ / "other.pem"; }
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

 private:
  // A certificate for `cn` valid from an hour ago for two days; a CA when `issuer` is null
  // (self-signed), else a server certificate for IP 127.0.0.1 signed by `issuer`.
  static X509* make(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* signer, long serial) {
    if (!key || !signer) return nullptr;
    X509* x = X509_new();
    // Version value 2 means X.509 v3, which the extensions below require. A chain of `&&` stops at
    // the first failing call. A self-signed certificate copies its own subject as issuer name.
    bool ok = x && X509_set_version(x, 2) && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) &&
              X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400) &&
              X509_set_pubkey(x, key) &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) &&
              X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer certificate and the subject are both given to the context: "hash" hashes the
    // subject's public key, which was set above, and "keyid:always" copies the issuer's subject
    // key identifier and fails if the issuer has none.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    // Server certificates get CA:FALSE and an IP subject alternative name, which is what clients
    // match an IP address against. Certificates without an issuer get critical CA:TRUE and
    // keyCertSign, so they can act as trust anchors.
    const std::vector<std::pair<int, const char*>> extensions =
        issuer ? std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "CA:FALSE"},
                                                          {NID_subject_alt_name, "IP:127.0.0.1"},
                                                          {NID_subject_key_identifier, "hash"},
                                                          {NID_authority_key_identifier, "keyid:always"}}
               : std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                          {NID_subject_key_identifier, "hash"}};
    for (const auto& [nid, value] : extensions) {
      // Once a step has failed, no further extensions are attempted.
      if (!ok) break;
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores its own copy, so the made extension is freed either way.
      ok = ext && X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // X509_sign returns the signature length, so anything not positive is a failure.
    if (ok && X509_sign(x, signer, EVP_sha256()) > 0) return x;
    X509_free(x);
    return nullptr;
  }
  static bool write_cert(const std::filesystem::path& path, X509* x) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = PEM_write_X509(f, x) == 1;
    // The result of fclose is checked as well, because buffered data may only fail to reach the
    // disk when the file is closed.
    return std::fclose(f) == 0 && ok;
  }
  static bool write_key(const std::filesystem::path& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // The key is written unencrypted (no cipher, no passphrase), so the relay can load it without
    // a password callback.
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
  }

  std::filesystem::path dir_;
  bool ok_ = false;
};

class HttpsRelay {
 public:
  HttpsRelay(const TestCertificates& certs, std::uint16_t backend_port) : backend_port_(backend_port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The chain file holds only the server certificate, so clients must trust ca_file()
    // themselves, for example through SSL_CERT_FILE. On failure the context is freed before
    // throwing, since no destructor runs.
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
    // Port 0 lets the system pick a free port; getsockname then reads the chosen one back.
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
  // The order matters. Shutting the listening socket wakes accept4, and joining the acceptor stops
  // connections_ from growing. Only then are the open sockets shut down, which wakes each pump's
  // poll, so every join below can finish.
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
      // relay() adds its backend socket and reads stopping_ under this same lock. It therefore
      // either sees the stop and skips pumping, or its socket is already listed here and gets shut
      // down.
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
      // Read without the mutex, as stopping_ is atomic; the destructor sets it before waking
      // accept4.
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
      // The client socket is listed before its thread starts, so a stop can always reach it.
      connections_.emplace_back([this, fd] { relay(fd); });
    }
  }

  // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal. EINTR retries, and
  // a zero-byte or failed send returns false.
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
    // When the handshake fails, backend_fd stays -1; only the client socket is then closed below.
    if (SSL_accept(ssl) == 1) {
      backend_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(backend_port_);
      if (backend_fd >= 0) ::setsockopt(backend_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A socket whose connect fails is never listed in open_fds_; the cleanup loop still closes
      // it, and its erase is a no-op.
      if (backend_fd >= 0 && ::connect(backend_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        bool stopping;
        {
          std::lock_guard lock(mutex_);
          open_fds_.push_back(backend_fd);
          stopping = stopping_;
        }
        if (!stopping) pump(ssl, client_fd, backend_fd);
        // Sends the TLS close_notify alert after the pump ends.
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    // Sockets are closed under the lock that the destructor's shutdown loop also takes. The
    // destructor therefore never touches a descriptor number after it has been closed and possibly
    // reused.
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
      // Decrypted bytes already buffered inside the SSL object do not show up in poll, so poll is
      // skipped while any are pending. The revents then stay zero from the initialiser.
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          // Caused by records that carry no application data (SSL_MODE_AUTO_RETRY was cleared);
          // control goes back to poll.
          if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
          return;
        }
        if (!send_all(backend_fd, buf, std::size_t(n))) return;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(backend_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the backend closed the connection, for example after a "Connection: close"
        // reply, and that ends the relay for this client.
        if (n <= 0) return;
        // Without partial-write mode on a blocking socket, SSL_write returns only once all n bytes
        // are written.
        if (SSL_write(ssl, buf, int(n)) <= 0) return;
      }
    }
  }

  std::uint16_t backend_port_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic so that accept_loop can read it without the mutex; it is still written under the mutex
  // so relay() sees a consistent pairing with open_fds_.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards open_fds_ and connections_.
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
};

}  // namespace lumo::test
