/*
 * Checks how AccessControl turns a call's command, window label, page address and optional key
 * into a Program, Plugin, Drop or Reject verdict. test_context builds one granted capability, and
 * kKey is the run key. A table of cases goes through decide, and where the address parses, it goes
 * through again with the parsed address supplied; both runs must agree. Reject rows also compare
 * the error text, and Plugin rows check how "plugin:NAME|command" is split. Two short tests switch
 * local pages off and use an empty run key.
 */
#include "framework/admission.hpp"

#include <gtest/gtest.h>

namespace lumo::framework {
namespace {

// The only labels the capability grants. Labels outside it, such as "splashscreen" and "other",
// are rejected even when the key is right.
const std::vector<std::string> kGranted = {"main",
                                           "admin-coin-detached",
                                           "gift-manager-detached",
                                           "gift-setting-detached",
                                           "global-chat-detached",
                                           "overlay-utility-detached",
                                           "sound-shop-detached",
                                           "tts-chat-detached",
                                           "tts-chat-detached-v2"};

// A single capability. The host of main_page_url is not in remote_patterns, so the table reaches
// it only through local_pages. The "plugin:app|*" and "plugin:event|*" entries grant every command
// of those plugins, which is why plugin:event|listen is admitted.
Context test_context() {
  Context c;
  c.identifier = "com.example.admission";
  c.main_page_url = "https://app.site-one.test/test.html?v=7";
  Capability cap;
  cap.identifier = "default";
  cap.windows = kGranted;
  // With this on, the main page's origin and the app scheme count as granted pages.
  // LocalPagesCanBeSwitchedOff shows app.site-one.test refused without it.
  cap.local_pages = true;
  cap.remote_patterns = {"https://site-one.test/*", "https://www.site-one.test/*", "https://site-two.test/*",
                         "https://www.site-two.test/*"};
  cap.commands = {"plugin:app|*",          "plugin:event|*",           "plugin:window|close",
                  "plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|set_size",
                  "plugin:window|is_maximized", "plugin:window|inner_size", "plugin:opener|open_address",
                  "plugin:opener|reveal_in_folder"};
  c.capabilities.push_back(cap);
  return c;
}

// The 20-character run key AccessControl is built with; a call with no key or any other key is
// dropped.
const std::string kKey = "0123456789abcdefghij";

// One table row. error is read only for Reject rows, and a key of nullopt models a call that
// carries no key at all.
struct Case {
  const char* name;
  std::string command, label, page;
  std::optional<std::string> key;
  Admission::Verdict verdict;
  std::string error;  // for Reject
};

TEST(Admission, DecidesByKeyWindowPageAndGrant) {
  using V = Admission::Verdict;
  // Starts with a space so that "Command X" + acl gives "Command X not allowed by ACL", the exact
  // refusal text.
  const std::string acl = " not allowed by ACL";
  const std::vector<Case> cases = {
      {"own command from main on main page", "obs_connect", "main", "https://app.site-one.test/test.html?v=7", kKey, V::Program, ""},
      {"other path of the main page's origin is local", "obs_connect", "main", "https://app.site-one.test/other#x", kKey, V::Program, ""},
      {"app scheme is local", "get_app_version", "main", "lumo://localhost/index.html", kKey, V::Program, ""},
      {"missing key is dropped", "obs_connect", "main", "https://app.site-one.test/test.html", std::nullopt, V::Drop, ""},
      {"wrong key is dropped", "obs_connect", "main", "https://app.site-one.test/test.html", "x" + kKey.substr(1), V::Drop, ""},
      {"key checked before the window", "obs_connect", "splashscreen", "about:blank", "nope", V::Drop, ""},
      {"splash window refused", "obs_connect", "splashscreen", "https://app.site-one.test/test.html", kKey, V::Reject, "Command obs_connect" + acl},
      {"unknown label refused", "win_close", "other", "https://site-one.test/", kKey, V::Reject, "Command win_close" + acl},
      {"detached label on remote site", "obs_get_status", "tts-chat-detached-v2", "https://site-two.test/a/b?c", kKey, V::Program, ""},
      {"www variant", "obs_get_status", "gift-manager-detached", "https://www.site-one.test/x", kKey, V::Program, ""},
      {"upper-case host is the same host", "obs_get_status", "main", "https://WWW.Site-Two.test/x", kKey, V::Program, ""},
      {"plain http of a granted site refused", "obs_get_status", "main", "http://site-one.test/x", kKey, V::Reject, "Command obs_get_status" + acl},
      {"other port refused", "obs_get_status", "main", "https://site-one.test:444/x", kKey, V::Reject, "Command obs_get_status" + acl},
      {"foreign site refused", "obs_get_status", "global-chat-detached", "https://elsewhere.test/", kKey, V::Reject, "Command obs_get_status" + acl},
      {"look-alike host refused", "obs_get_status", "main", "https://site-one.test.evil.test/", kKey, V::Reject, "Command obs_get_status" + acl},
      {"subdomain not in the patterns refused", "obs_get_status", "main", "https://cdn.site-one.test/", kKey, V::Reject, "Command obs_get_status" + acl},
      {"about:blank is not a granted page", "obs_get_status", "main", "about:blank", kKey, V::Reject, "Command obs_get_status" + acl},
      {"unparsable page address refused", "obs_get_status", "main", "", kKey, V::Reject, "Command obs_get_status" + acl},
      {"unknown name still reaches the handler", "no_such", "main", "https://site-one.test/", kKey, V::Program, ""},
      {"granted window command", "plugin:window|close", "main", "https://site-one.test/", kKey, V::Plugin, ""},
      {"granted hyphenated window command", "plugin:window|toggle_maximize", "sound-shop-detached", "https://site-one.test/", kKey, V::Plugin, ""},
      {"window command not granted", "plugin:window|set_title", "main", "https://site-one.test/", kKey, V::Reject, "Command plugin:window|set_title" + acl},
      {"granted window command from a non-granted label", "plugin:window|close", "splashscreen", "https://site-one.test/", kKey, V::Reject, "Command plugin:window|close" + acl},
      {"granted window command from a foreign page", "plugin:window|close", "main", "https://elsewhere.test/", kKey, V::Reject, "Command plugin:window|close" + acl},
      {"default group grants the plugin", "plugin:event|listen", "main", "https://site-one.test/", kKey, V::Plugin, ""},
      {"opener granted", "plugin:opener|open_address", "main", "https://site-one.test/", kKey, V::Plugin, ""},
      {"global shortcut not granted", "plugin:global-shortcut|register", "main", "https://site-one.test/", kKey, V::Reject, "Command plugin:global-shortcut|register" + acl},
      {"malformed plugin name", "plugin:window", "main", "https://site-one.test/", kKey, V::Reject, "Command plugin:window" + acl},
  };
  // Built once and reused for every row, so each verdict in the table is expected to depend only
  // on that row's request.
  AccessControl acl_control(test_context(), kKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns the row's owned optional string into the optional view decide takes; it points into
    // the row, which outlives the call.
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    auto a = acl_control.decide({c.command, c.label, c.page, key});
    EXPECT_EQ(a.verdict, c.verdict);
    // The empty-address row fails to parse and skips this. The fifth member hands decide a parsed
    // page, and that must change neither the verdict nor the error.
    if (auto parsed = url::parse(c.page)) {  // the same with the page parsed beforehand
      auto b = acl_control.decide({c.command, c.label, c.page, key, &*parsed});
      EXPECT_EQ(b.verdict, a.verdict);
      EXPECT_EQ(b.error, a.error);
    }
    // Drop rows expect no particular error text, so the error is compared only on Reject.
    if (c.verdict == V::Reject) {
      EXPECT_EQ(a.error, c.error);
    }
    // 7 is the length of "plugin:". For "plugin:window|close", bar is 13, so substr(7, 6) gives
    // "window" and substr(14) gives "close".
    if (c.verdict == V::Plugin) {
      auto bar = c.command.find('|');
      EXPECT_EQ(a.plugin, c.command.substr(7, bar - 7));
      EXPECT_EQ(a.plugin_command, c.command.substr(bar + 1));
    }
  }
}

// Only the local_pages switch changes here; the key and label stay valid.
TEST(Admission, LocalPagesCanBeSwitchedOff) {
  Context c = test_context();
  c.capabilities[0].local_pages = false;
  AccessControl acl(c, kKey);
  // app.site-one.test matches none of the remote patterns, so it is refused once local pages are
  // off.
  EXPECT_EQ(acl.decide({"x", "main", "https://app.site-one.test/test.html", kKey}).verdict, Admission::Verdict::Reject);
  EXPECT_EQ(acl.decide({"x", "main", "https://site-one.test/", kKey}).verdict, Admission::Verdict::Program);
}

// Even with an empty run key and a call carrying the same empty key, the call is dropped rather
// than admitted.
TEST(Admission, EmptyRunKeyAdmitsNothing) {
  AccessControl acl(test_context(), "");
  EXPECT_EQ(acl.decide({"x", "main", "https://site-one.test/", std::string_view("")}).verdict, Admission::Verdict::Drop);
}

}  // namespace
}  // namespace lumo::framework
