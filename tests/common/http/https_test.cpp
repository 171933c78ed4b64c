// HTTPS against `openssl s_server` with a throwaway CA made at test time; SSL_CERT_FILE makes it trusted.
#include "common/http/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

bool run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

class Https : public testing::Test {
 protected:
  void SetUp() override {
    if (!run("command -v openssl")) GTEST_SKIP() << "openssl command line tool not installed";
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    char tmpl[] = "/tmp/lumo-https-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string d = dir_.string();
    ASSERT_TRUE(run("cd " + d +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=LumoTestCA"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
                    " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                    " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                    " -extfile ext.cnf -out server.pem"
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=Other"));
    std::ofstream(dir_ / "hello.txt") << "hello over tls";
    start_server();
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
    ::unsetenv("SSL_CERT_FILE");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // `openssl s_server -WWW` serves files from its working folder and prints "ACCEPT host:port".
  void start_server() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the test, also when the test is killed
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], STDOUT_FILENO);
      if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "server.pem", "-key",
               "server.key", "-WWW", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, out_)) {
      std::string s(line);
      if (auto at = s.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
        port_ = std::stoi(s.substr(at + 17));
        return;
      }
    }
    FAIL() << "openssl s_server did not start";
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  fs::path dir_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

TEST_F(Https, TrustsTheCaNamedBySslCertFile) {
  ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  auto r = lumo::http::get(url("/hello.txt"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.value_or("?"), "hello over tls");
}

TEST_F(Https, RefusesAServerThatNoTrustedCaSigned) {
  ::setenv("SSL_CERT_FILE", (dir_ / "other.pem").c_str(), 1);
  auto r = lumo::http::get(url("/hello.txt"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("certificate"));
}

}  // namespace
