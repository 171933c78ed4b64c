// A manifest and installer server for the updater tests: the plain test server behind an https
// relay whose throwaway CA is trusted through SSL_CERT_FILE.
#pragma once

#include "framework/config.hpp"
#include "support/http_server.hpp"
#include "support/https_relay.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace lumo::shell::testing {

// The shipped build's context, as far as the updater looks at it.
inline framework::Context shipped_context() {
  framework::Context context;
  context.version = "11.0.0";
  return context;
}

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = &test::TestCertificates::shared();
    ASSERT_TRUE(certs_->ok()) << "could not make the test certificates";
    test::clear_proxy_environment();
    ::setenv("SSL_CERT_FILE", certs_->ca_file().c_str(), 1);
    plain_ = std::make_unique<test::HttpServer>();
    https_ = std::make_unique<test::HttpsRelay>(*certs_, plain_->port());
  }
  void TearDown() override {
    https_.reset();
    plain_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  // The plain server; every https request reaches it too.
  test::HttpServer& server() { return *plain_; }
  std::string https_url(const std::string& path) const { return https_->url(path); }
  std::string http_url(const std::string& path) const { return plain_->url(path); }

  void serve(const std::string& path, std::string body, int status = 200) {
    plain_->route(path, test::HttpReply::text(status, std::move(body), "application/json"));
  }
  // Requests whose path (query dropped) is `path`.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : plain_->requests())
      if (r.target.substr(0, r.target.find('?')) == path) ++n;
    return n;
  }

  test::TestCertificates* certs_ = nullptr;

 private:
  std::unique_ptr<test::HttpServer> plain_;
  std::unique_ptr<test::HttpsRelay> https_;
};

}  // namespace lumo::shell::testing
