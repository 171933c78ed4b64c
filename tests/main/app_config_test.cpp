#include "app_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumo::app_config {
namespace {

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::ranges::find(v, s) != v.end(); }

TEST(ShippedConfig, Identity) {
  auto ctx = build_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->product_name, "Lumo lumo");
  EXPECT_EQ(ctx->version, "11.0.0");
  EXPECT_EQ(ctx->identifier, "com.brisol.lumolumo");
  EXPECT_EQ(ctx->description, "Ứng dụng hiệu ứng cài đặt live");
  EXPECT_EQ(agent_version, "0.1.0");
  EXPECT_TRUE(ctx->global_page_interface);
  EXPECT_EQ(ctx->main_page_url, "https://lumolumo.vn/test.html?v=11.0.0");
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
  EXPECT_FALSE(w.center || w.resizable || w.fullscreen || w.maximized || w.visible || w.decorations || w.shadow ||
               w.skip_taskbar || w.always_on_top);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.focused && w.transparent);
  ASSERT_TRUE(w.background_color);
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
  EXPECT_FALSE(contains(c.windows, "splashscreen"));
  EXPECT_TRUE(c.local_pages);
  EXPECT_EQ(c.remote_patterns, (std::vector<std::string>{"https://lumolumo.vn/*", "https://www.lumolumo.vn/*",
                                                         "https://lumolumo.live/*", "https://www.lumolumo.live/*"}));
  for (const char* p : {"core:app:default", "core:event:allow-emit", "core:event:allow-listen",
                        "core:event:allow-unlisten", "core:image:default", "core:menu:default", "core:path:default",
                        "core:resources:default", "core:tray:default", "core:webview:allow-create-webview-window",
                        "core:webview:allow-internal-toggle-devtools", "core:window:allow-close",
                        "core:window:allow-create", "core:window:allow-minimize", "core:window:allow-set-size",
                        "core:window:allow-set-always-on-top", "core:window:allow-internal-toggle-maximize",
                        "core:window:allow-inner-size", "core:window:allow-title", "core:window:allow-scale-factor",
                        "opener:allow-open-url", "opener:allow-reveal-item-in-dir"})
    EXPECT_TRUE(contains(c.permissions, p)) << p;
  // Window actions beyond the listed ones stay ungranted.
  for (const char* p : {"core:window:default", "core:window:allow-maximize", "core:window:allow-set-position",
                        "core:window:allow-hide", "core:window:allow-show"})
    EXPECT_FALSE(contains(c.permissions, p)) << p;
}

TEST(ConfigVariants, WithoutMainEntry) {
  Sites sites{"http", "127.0.0.1:8080", "localhost:8080", "t"};
  auto ctx = make_context(sites, false);
  EXPECT_TRUE(ctx.windows.empty());
  EXPECT_EQ(ctx.main_page_url, "http://127.0.0.1:8080/test.html?v=t");
}

}  // namespace
}  // namespace lumo::app_config
