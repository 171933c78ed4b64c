/*
 * Checks detached_window_config, which turns DetachedWindowArgs into a window configuration or an
 * error text. The tests cover the fallback for sizes that are too small or not finite, the default
 * minimum size, trimming of label, title and URL, the order and wording of validation errors, how
 * the URL scheme picks an external address or a custom protocol, and the fixed frameless,
 * transparent look. args builds a valid request that each test changes a field at a time.
 */
#include "shell/windows/window_commands.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using lumo::framework::WindowUrl;
using lumo::shell::DetachedWindowArgs;
using lumo::shell::detached_window_config;

// The defaults pass validation; callers override the URL and sizes.
DetachedWindowArgs args(std::string url = "https://lumolumo.vn/gift", double w = 800, double h = 600) {
  DetachedWindowArgs a;
  a.label = "gift-manager-detached";
  a.url = std::move(url);
  a.title = "Gifts";
  a.width = w;
  a.height = h;
  return a;
}

TEST(DetachedWindowConfig, SizesFallBackBelowTheirLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 260 by 220 is kept and anything smaller, such as 259.9 by 219.9, zero or negative, falls back
  // to 640 by 480, as do NaN and infinity; larger fractional sizes such as 1024.5 pass through.
  const struct {
    double w, h, want_w, want_h;
  } cases[] = {
      {100, 100, 640, 480},   {260, 220, 260, 220}, {259.9, 219.9, 640, 480}, {1024.5, 768, 1024.5, 768},
      {nan, nan, 640, 480},   {inf, inf, 640, 480}, {-300, 0, 640, 480},
  };
  for (const auto& c : cases) {
    auto config = detached_window_config(args("https://lumolumo.vn/", c.w, c.h));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->width, c.want_w) << c.w;
    EXPECT_EQ(config->height, c.want_h) << c.h;
  }
}

TEST(DetachedWindowConfig, MinimumSizeDefaultsOrPassesUnchanged) {
  // Without given minimums the config uses 360 by 280.
  auto config = detached_window_config(args());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->min_width, 360);
  EXPECT_EQ(config->min_height, 280);

  auto given = args("https://lumolumo.vn/", 300, 300);
  given.min_width = 5000;
  given.min_height = 1;
  config = detached_window_config(given);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->min_width, 5000);  // larger than the size, still passed on
  EXPECT_EQ(config->min_height, 1);
}

TEST(DetachedWindowConfig, TitleLabelAndUrlAreTrimmed) {
  auto a = args("  https://lumolumo.vn/x  ");
  a.label = "  tts-chat-detached \t";
  // A title that trims to nothing becomes "Detached"; label and URL lose surrounding spaces and
  // tabs.
  a.title = "   ";
  auto config = detached_window_config(a);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->label, "tts-chat-detached");
  EXPECT_EQ(config->url.value, "https://lumolumo.vn/x");
  EXPECT_EQ(config->title, "Detached");

  a.title = " Chat ";
  EXPECT_EQ(detached_window_config(a)->title, "Chat");
}

TEST(DetachedWindowConfig, RequiredTextsAndBadAddresses) {
  auto a = args();
  a.label = "   ";
  a.url = " ";
  EXPECT_EQ(detached_window_config(a).error(), "label is required");  // label is checked first
  a.label = "x";
  EXPECT_EQ(detached_window_config(a).error(), "url is required");
  // Without a scheme the URL is relative and rejected; the parser's message follows the "invalid
  // window url: " prefix.
  a.url = "lumolumo.vn/page";
  EXPECT_EQ(detached_window_config(a).error(), "invalid window url: relative URL without a base");
  a.url = "https://";
  EXPECT_EQ(detached_window_config(a).error(), "invalid window url: empty host");
}

TEST(DetachedWindowConfig, AddressKindFollowsTheScheme) {
  // http, https and ws in any letter case count as external, while about, file, asset and app load
  // as a custom protocol; the value keeps its original case.
  const struct {
    const char* url;
    WindowUrl::Kind kind;
  } cases[] = {
      {"HTTPS://LUMOLUMO.VN/a", WindowUrl::Kind::External},
      {"http://127.0.0.1:8080/", WindowUrl::Kind::External},
      {"ws://127.0.0.1/", WindowUrl::Kind::External},
      {"about:blank", WindowUrl::Kind::CustomProtocol},
      {"file:///tmp/page.html", WindowUrl::Kind::CustomProtocol},
      {"FILE:///C:/page.html", WindowUrl::Kind::CustomProtocol},
      {"asset://localhost/x.png", WindowUrl::Kind::CustomProtocol},
      {"app://index.html", WindowUrl::Kind::CustomProtocol},
  };
  for (const auto& c : cases) {
    auto config = detached_window_config(args(c.url));
    ASSERT_TRUE(config) << c.url << ": " << config.error();
    EXPECT_EQ(config->url.kind, c.kind) << c.url;
    EXPECT_EQ(config->url.value, c.url);  // loaded unchanged
  }
}

TEST(DetachedWindowConfig, FramelessTransparentResizableInTaskbar) {
  // Every flag is fixed: resizable, visible and in the taskbar, with no frame, shadow,
  // always-on-top or centering, transparent, and a background whose alpha is 0.
  auto config = detached_window_config(args());
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->resizable);
  EXPECT_TRUE(config->visible);
  EXPECT_FALSE(config->skip_taskbar);
  EXPECT_FALSE(config->shadow);
  EXPECT_TRUE(config->transparent);
  EXPECT_FALSE(config->decorations);
  EXPECT_FALSE(config->always_on_top);
  EXPECT_FALSE(config->center);
  ASSERT_TRUE(config->background_color);
  EXPECT_EQ(config->background_color->a, 0);
}

}  // namespace
