/*
 * Pins the context that build_context ships: identity strings, the single main window and its
 * flags, and the one capability with its windows, remote patterns and command grants. Each test
 * rebuilds the context and asserts it exists before touching any field. One test checks the grants
 * against framework::AccessControl and against the window commands the framework carries, in both
 * directions, so a grant or a carried command added without the other fails there. The last test
 * calls make_context on custom sites with no main window entry.
 */
#include "app_config.hpp"
#include "framework/admission.hpp"
#include "framework/core_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumo::app_config {
namespace {

// Exact string match only, so a wildcard such as "plugin:window|*" counts only when an entry is
// spelled that way; the negative grant checks rely on this.
bool contains(const std::vector<std::string>& v, std::string_view s) { return std::ranges::find(v, s) != v.end(); }

TEST(ShippedConfig, Identity) {
  auto ctx = build_context();
  // ASSERT rather than EXPECT: every later line dereferences ctx, so a failed build stops the test
  // here.
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->product_name, "Lumo lumo");
  EXPECT_EQ(ctx->version, "11.0.0");
  EXPECT_EQ(ctx->identifier, "com.brisol.lumolumo");
  EXPECT_EQ(ctx->description, "Ứng dụng hiệu ứng cài đặt live");
  EXPECT_EQ(agent_version, "0.1.0");
  EXPECT_TRUE(ctx->global_page_interface);
  EXPECT_EQ(ctx->main_page_url, "https://lumolumo.vn/test.html?v=11.0.0");
  // The whole Result is compared, so an error result fails this check just as a different address
  // would.
  EXPECT_EQ(splash_video_address(), Result<std::string>("https://lumolumo.vn/splash.webm"));
  EXPECT_EQ(extra_splash_script(), "");
  EXPECT_FALSE(splash_delay_override());
}

TEST(ShippedConfig, MainWindowEntry) {
  auto ctx = build_context();
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url.kind, framework::WindowUrl::Kind::App);
  EXPECT_EQ(w.url.value, "index.html");
  EXPECT_EQ(w.title, "Lumo lumo");
  EXPECT_EQ(w.width, 490);
  EXPECT_EQ(w.height, 880);
  EXPECT_FALSE(w.position);
  // One OR over all the flags, so any single one turned on fails the test.
  EXPECT_FALSE(w.center || w.resizable || w.fullscreen || w.maximized || w.visible || w.decorations || w.shadow ||
               w.skip_taskbar || w.always_on_top);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.focused && w.transparent);
  ASSERT_TRUE(w.background_color);
  // If the channels are non-negative, a zero sum means each channel is zero: a fully clear
  // background to go with transparent above.
  EXPECT_EQ(w.background_color->r + w.background_color->g + w.background_color->b + w.background_color->a, 0);
}

TEST(ShippedConfig, Grants) {
  auto ctx = build_context();
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->capabilities.size(), 1u);
  const auto& c = ctx->capabilities[0];
  EXPECT_EQ(c.windows, (std::vector<std::string>{"main", "admin-coin-detached", "gift-manager-detached",
                                                 "gift-setting-detached", "global-chat-detached",
                                                 "overlay-utility-detached", "sound-shop-detached",
                                                 "tts-chat-detached", "tts-chat-detached-v2"}));
  // The splash window is left out of the grant even though every other window here is named.
  EXPECT_FALSE(contains(c.windows, "splashscreen"));
  EXPECT_TRUE(c.local_pages);
  EXPECT_EQ(c.remote_patterns, (std::vector<std::string>{"https://lumolumo.vn/*", "https://www.lumolumo.vn/*",
                                                         "https://lumolumo.live/*", "https://www.lumolumo.live/*"}));
  for (const char* p : {"plugin:app|*", "plugin:event|emit", "plugin:event|listen", "plugin:event|unlisten",
                        "plugin:image|*", "plugin:menu|*", "plugin:path|*", "plugin:resources|*", "plugin:tray|*",
                        "plugin:webview|create_window", "plugin:webview|toggle_devtools", "plugin:window|close",
                        "plugin:window|create", "plugin:window|minimize", "plugin:window|set_size",
                        "plugin:window|set_always_on_top", "plugin:window|toggle_maximize", "plugin:window|inner_size",
                        "plugin:window|title", "plugin:window|scale_factor", "plugin:opener|open_address",
                        "plugin:opener|reveal_in_folder"})
    EXPECT_TRUE(contains(c.commands, p)) << p;
  // Window actions beyond the listed ones stay ungranted.
  for (const char* p : {"plugin:window|*", "plugin:window|maximize", "plugin:window|set_position",
                        "plugin:window|hide", "plugin:window|show", "plugin:global-shortcut|register"})
    EXPECT_FALSE(contains(c.commands, p)) << p;
}

// Every granted name is a call the framework routes: a window command it carries, or a name that
// reaches no handler and is answered "Command {} not found"; every window command it carries is
// granted by that same name.
TEST(ShippedConfig, GrantsAndWindowCommandsAgree) {
  auto ctx = build_context();
  ASSERT_TRUE(ctx);
  // Any fixed key serves here: the same value is given to AccessControl and put in each request,
  // so decide judges only the command, window and page.
  const std::string key = "0123456789abcdefghij";
  framework::AccessControl acl(*ctx, key);
  const std::string page = ctx->main_page_url;
  auto admitted = [&](const std::string& command) {
    // Only the Plugin verdict counts as admitted; every other verdict is treated as a refusal.
    return acl.decide({command, "main", page, key}).verdict == framework::Admission::Verdict::Plugin;
  };
  const auto& carried = framework::core_window_commands();
  for (const std::string& granted : ctx->capabilities[0].commands) {
    SCOPED_TRACE(granted);
    ASSERT_TRUE(granted.starts_with("plugin:"));
    const auto bar = granted.find('|');
    ASSERT_NE(bar, std::string::npos);
    // 7 is the length of "plugin:"; for "plugin:window|close" this gives plugin "window" and
    // command "close".
    const std::string plugin = granted.substr(7, bar - 7), command = granted.substr(bar + 1);
    EXPECT_FALSE(plugin.empty() || command.empty());
    // Commands may use only lowercase letters, underscore and star, so "set_always_on_top" passes
    // and a hyphen or capital fails.
    EXPECT_EQ(command.find_first_not_of("abcdefghijklmnopqrstuvwxyz_*"), std::string::npos);
    // A star grant is probed with a made-up name, "any_command", to show the wildcard admits names
    // that are not listed.
    EXPECT_TRUE(admitted(command == "*" ? "plugin:" + plugin + "|any_command" : granted));
    // The plugins the program registers carry no page commands: only "window" names can have a handler.
    EXPECT_NE(plugin, "global-shortcut");
    EXPECT_NE(plugin, "single-instance");
  }
  // The reverse direction: each window command the framework carries must be admitted under its
  // own name.
  for (const std::string& command : carried) EXPECT_TRUE(admitted("plugin:window|" + command)) << command;
}

TEST(ConfigVariants, WithoutMainEntry) {
  Sites sites{"http", "127.0.0.1:8080", "localhost:8080", "t"};
  // Passing false leaves the window list empty; the page address is still built from the sites.
  auto ctx = make_context(sites, false);
  EXPECT_TRUE(ctx.windows.empty());
  // The first field gives the scheme, the second the host and the fourth the version query; the
  // third field does not appear in the page address.
  EXPECT_EQ(ctx.main_page_url, "http://127.0.0.1:8080/test.html?v=t");
}

}  // namespace
}  // namespace lumo::app_config
