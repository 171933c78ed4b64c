// HTTPS through the test relay, with a throwaway CA made at test time; SSL_CERT_FILE makes it trusted.
#include "common/http/http.hpp"
#include "support/http_server.hpp"
#include "support/https_relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using testing::HasSubstr;

// Each test sends its request to the relay's HTTPS address; the relay uses the shared test
// certificates and passes requests on to the plain server.
class Https : public testing::Test {
 protected:
  void SetUp() override {
    certs_ = &lumo::test::TestCertificates::shared();
    // Failing here ends SetUp before the route and relay are made, so no test runs without
    // certificates.
    ASSERT_TRUE(certs_->ok()) << "could not make the test certificates";
    lumo::test::clear_proxy_environment();
    server_.route("/hello.txt", lumo::test::HttpReply::text(200, "hello over tls"));
    relay_ = std::make_unique<lumo::test::HttpsRelay>(*certs_, server_.port());
  }
  // Each test sets SSL_CERT_FILE for the whole process, so it is removed here to keep it from
  // reaching later tests.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  std::string url(const std::string& path) const { return relay_->url(path); }

  lumo::test::TestCertificates* certs_ = nullptr;
  lumo::test::HttpServer server_;
  std::unique_ptr<lumo::test::HttpsRelay> relay_;
};

TEST_F(Https, TrustsTheCaNamedBySslCertFile) {
  ::setenv("SSL_CERT_FILE", certs_->ca_file().c_str(), 1);
  auto r = lumo::http::get(url("/hello.txt"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.value_or("?"), "hello over tls");
}

TEST_F(Https, RefusesAServerThatNoTrustedCaSigned) {
  ::setenv("SSL_CERT_FILE", certs_->other_ca_file().c_str(), 1);
  auto r = lumo::http::get(url("/hello.txt"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("certificate"));
  // No request reached the server, so the relay forwarded nothing after the client refused the
  // certificate.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
