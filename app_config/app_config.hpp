// The application configuration, fixed when the program is built: identity, the "main" window
// entry, the main page address and the permission grants.
//
// One header, several builds: app_config.cpp holds what every build shares; shipped.cpp is the
// released configuration, test_config.cpp the one the end-to-end tests run against a local server.
#pragma once

#include "common/result.hpp"
#include "framework/config.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::app_config {

inline constexpr std::string_view product_name = "Lumo lumo";
inline constexpr std::string_view version = "11.0.0";
inline constexpr std::string_view identifier = "com.brisol.lumolumo";
inline constexpr std::string_view description = "Ứng dụng hiệu ứng cài đặt live";
inline constexpr std::string_view company_name = "brisol";
// The executable's file version, also the agent version that the backup uploads announce.
inline constexpr std::string_view agent_version = "0.1.0";

inline constexpr std::string_view main_window_label = "main";

// The detached windows that the grants admit besides "main".
inline const std::vector<std::string> detached_window_labels = {
    "admin-coin-detached",      "gift-manager-detached", "gift-setting-detached", "global-chat-detached",
    "overlay-utility-detached", "sound-shop-detached",   "tts-chat-detached",     "tts-chat-detached-v2",
};

// Where the product's pages live: the main page address, and the two sites whose pages (each with
// and without "www.") may call commands.
struct Sites {
  std::string scheme;      // "https"
  std::string main_host;   // host[:port] of the main page and the splash video
  std::string other_host;  // the second site
  std::string build_tag;   // the main page's `v` query value
};

// The "main" window entry.
framework::WindowConfig main_window_entry();

// The one capability: "main" and the detached windows, local pages and the sites' pages.
framework::Capability main_capability(const Sites& sites);

// The whole context for `sites`; without the "main" entry when `with_main_window` is false.
framework::Context make_context(const Sites& sites, bool with_main_window = true);

// The application icon as PNG images, smallest first (compiled in from assets/icon/lumo.svg).
std::vector<std::string_view> icon_images();

std::string main_page_url(const Sites& sites);
std::string splash_video_url(const Sites& sites);

// ---- defined by the configuration build that is linked in ----

// The context of this build (run on the context-building thread at start-up).
Result<framework::Context> build_context();
// The splash window's video address in this build.
Result<std::string> splash_video_address();
// A script run in the splash page after the splash script: empty except in test builds.
std::string extra_splash_script();
// Another time for the splash hand-over than the standard one: none except where a test build is
// told otherwise.
std::optional<std::chrono::milliseconds> splash_delay_override();

}  // namespace lumo::app_config
