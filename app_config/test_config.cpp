// The test configuration: the product's sites replaced by a local page server on 127.0.0.1, whose
// port the tests choose at run time through LUMO_TEST_PORT. Only this test build reads the
// environment; the shipped configuration (shipped.cpp) reads nothing at run time.
//
// The identifier gets the port appended, so that tests running side by side do not hand over to
// each other's instances. LUMO_TEST_SPLASH_SCRIPT, when set, is run in the splash page after the splash script, so that a
// test can make a call from the splash window; LUMO_TEST_SPLASH_DELAY_MS lengthens the splash time
// for tests that look into the splash page. Built with LUMO_TEST_CONFIG_NO_MAIN, the context has
// no "main" window entry.
#include "app_config.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace lumo::app_config {

namespace {

Result<Sites> test_sites() {
  const char* port_text = std::getenv("LUMO_TEST_PORT");
  if (port_text == nullptr) return fail("test configuration: LUMO_TEST_PORT is not set");
  std::string_view text(port_text);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535)
    return fail("test configuration: LUMO_TEST_PORT is not a port: " + std::string(text));
  const std::string p = std::to_string(port);
  return Sites{.scheme = "http", .main_host = "127.0.0.1:" + p, .other_host = "localhost:" + p, .build_tag = "test"};
}

#ifdef LUMO_TEST_CONFIG_NO_MAIN
constexpr bool kWithMain = false;
#else
constexpr bool kWithMain = true;
#endif

}  // namespace

Result<framework::Context> build_context() {
  auto sites = test_sites();
  if (!sites) return fail(sites.error());
  auto ctx = make_context(*sites, kWithMain);
  // Tests run in parallel: each test's server port gives its program a single-instance name of its own.
  ctx.identifier += ".test" + sites->main_host.substr(sites->main_host.find(':') + 1);
  return ctx;
}

Result<std::string> splash_video_address() {
  auto sites = test_sites();
  if (!sites) return fail(sites.error());
  return splash_video_url(*sites);
}

std::optional<std::chrono::milliseconds> splash_delay_override() {
  const char* text = std::getenv("LUMO_TEST_SPLASH_DELAY_MS");
  unsigned ms = 0;
  if (text == nullptr || std::from_chars(text, text + std::strlen(text), ms).ec != std::errc{}) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::string extra_splash_script() {
  const char* script = std::getenv("LUMO_TEST_SPLASH_SCRIPT");
  return script ? script : "";
}

}  // namespace lumo::app_config
