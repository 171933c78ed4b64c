// Conformance against the web-platform-tests URL data: urltestdata.json, setters_tests.json, toascii.json.
// Each test runs a whole file, prints every mismatch, and fails on any.
// Of setters_tests.json only the protocol and pathname groups run: Url has no other setters.
#include "common/url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;
using lumo::url::Url;

// Opens a file under wpt-url in the build's test data directory. A missing file is reported
// through EXPECT, because ASSERT cannot be used in a helper that returns a value.
json load(const std::string& name) {
  std::ifstream in(std::string(LUMO_TESTDATA_DIR) + "/wpt-url/" + name);
  EXPECT_TRUE(in.good()) << "cannot open " << name;
  return json::parse(in);
}

// Builds the host attribute from the hostname, or "" when there is none, and adds ":port" only
// when a port is set: "example.com" with port 8080 gives "example.com:8080".
std::string host_with_port(const Url& u) {
  std::string s = u.host().value_or("");
  if (u.port()) s += ":" + std::to_string(*u.port());
  return s;
}

// The port as decimal text, or "" when no port is set.
std::string port_text(const Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }

// The value of a URL attribute as the JavaScript API shows it.
std::string attribute(const Url& u, const std::string& key) {
  // An unknown key gives a marker text that names it. An expected attribute this function does not
  // know therefore shows up as a mismatch instead of being skipped.
  if (key == "href") return u.href();
  if (key == "protocol") return u.protocol();
  if (key == "username") return u.username();
  if (key == "password") return u.password();
  if (key == "host") return host_with_port(u);
  if (key == "hostname") return u.host().value_or("");
  if (key == "port") return port_text(u);
  if (key == "pathname") return u.pathname();
  if (key == "search") return u.search();
  if (key == "hash") return u.hash();
  if (key == "origin") return u.origin();
  return "<unknown attribute " + key + ">";
}

// The attributes that a urltestdata case may list. Only those a case actually contains are
// compared.
const char* const kAttributes[] = {"href", "protocol", "username", "password", "host", "hostname",
                                   "port", "pathname", "search",   "hash",     "origin"};

// Labels a failing case by its input and, when present and not null, its base. Both are dumped as
// JSON, so quotes and control characters stay visible.
std::string describe(const json& c) {
  std::string s = "input " + json(c["input"]).dump();
  if (c.contains("base") && !c["base"].is_null()) s += " base " + c["base"].dump();
  return s;
}

// Collects a mismatch line for every failing case instead of stopping at the first, then fails
// once with all of them.
TEST(UrlWpt, UrlTestData) {
  const json cases = load("urltestdata.json");
  int run = 0;
  int passed = 0;
  std::ostringstream failures;
  for (const json& c : cases) {
    if (!c.is_object()) continue;  // comments
    const std::string input = c["input"];
    ++run;
    // Starts as a failure so that a case without a base leaves base null. base points into
    // base_url, so base_url must stay alive until input has been parsed below.
    lumo::Result<Url> base_url = lumo::fail("no base");
    const Url* base = nullptr;
    if (c.contains("base") && !c["base"].is_null()) {
      base_url = lumo::url::parse(c["base"].get<std::string>());
      if (base_url) base = &*base_url;
    }
    // When a case's base is given but does not parse, the input counts as failing to parse, so the
    // data must mark that case with failure.
    const bool base_failed = base == nullptr && c.contains("base") && !c["base"].is_null();
    const auto result = base_failed ? lumo::Result<Url>(lumo::fail("base failed")) : lumo::url::parse(input, base);
    const bool expect_failure = c.value("failure", false);
    std::string mismatch;
    if (expect_failure) {
      if (result) mismatch = "expected failure, got " + result->href();
    } else if (!result) {
      mismatch = "unexpected failure: " + result.error();
    } else {
      // One line may report several attributes, because each differing one is appended.
      for (const char* key : kAttributes) {
        if (!c.contains(key)) continue;
        const std::string got = attribute(*result, key);
        if (got != c[key].get<std::string>()) {
          mismatch += std::string(key) + ": expected " + c[key].dump() + " got " + json(got).dump() + "; ";
        }
      }
    }
    if (mismatch.empty()) {
      ++passed;
    } else {
      failures << describe(c) << ": " << mismatch << "\n";
    }
  }
  std::cout << "urltestdata.json: " << passed << " of " << run << " cases pass\n";
  EXPECT_EQ(passed, run) << failures.str();
}

// Parses href, applies new_value through the matching setter, then compares only the attributes
// listed under expected.
TEST(UrlWpt, ProtocolAndPathnameSetters) {
  const json groups = load("setters_tests.json");
  int run = 0;
  int passed = 0;
  std::ostringstream failures;
  for (const char* setter : {"protocol", "pathname"}) {
    for (const json& c : groups[setter]) {
      ++run;
      auto url = lumo::url::parse(c["href"].get<std::string>());
      std::string mismatch;
      // An href that does not parse counts as a mismatch, not as a skipped case.
      if (!url) {
        mismatch = "href does not parse: " + url.error();
      } else {
        const std::string value = c["new_value"];
        if (std::string(setter) == "protocol") {
          url->set_protocol(value);
        } else {
          url->set_pathname(value);
        }
        for (const auto& [key, expected] : c["expected"].items()) {
          const std::string got = attribute(*url, key);
          if (got != expected.get<std::string>()) {
            mismatch += key + ": expected " + expected.dump() + " got " + json(got).dump() + "; ";
          }
        }
      }
      if (mismatch.empty()) {
        ++passed;
      } else {
        failures << setter << " on " << c["href"].dump() << " := " << c["new_value"].dump() << ": " << mismatch
                 << "\n";
      }
    }
  }
  std::cout << "setters_tests.json (protocol, pathname): " << passed << " of " << run << " cases pass\n";
  EXPECT_EQ(passed, run) << failures.str();
}

// Each input becomes the host of an https URL with path /x. A null output means the parse must
// fail.
TEST(UrlWpt, ToAscii) {
  const json cases = load("toascii.json");
  int run = 0;
  int passed = 0;
  std::ostringstream failures;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    ++run;
    const auto result = lumo::url::parse("https://" + input + "/x");
    std::string mismatch;
    if (c["output"].is_null()) {
      if (result) mismatch = "expected failure, got host " + json(result->host().value_or("")).dump();
    } else {
      // host() is optional, so a URL without a host never equals output. The pathname and href
      // checks catch input that spills past the host: "a/b" would give host "a" and pathname
      // "/b/x".
      const std::string output = c["output"];
      if (!result) {
        mismatch = "unexpected failure: " + result.error();
      } else if (result->host() != output || result->pathname() != "/x" ||
                 result->href() != "https://" + output + "/x") {
        mismatch = "expected host " + json(output).dump() + " got " + json(result->host().value_or("")).dump();
      }
    }
    if (mismatch.empty()) {
      ++passed;
    } else {
      failures << "input " << json(input).dump() << ": " << mismatch << "\n";
    }
  }
  std::cout << "toascii.json: " << passed << " of " << run << " cases pass\n";
  EXPECT_EQ(passed, run) << failures.str();
}

}  // namespace
