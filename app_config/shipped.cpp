// The released configuration. Everything here is fixed at build time; nothing is read at run time.
#include "app_config.hpp"

namespace lumo::app_config {

namespace {
const Sites kSites{.scheme = "https", .main_host = "lumolumo.vn", .other_host = "lumolumo.live", .build_tag = "11.0.0"};
}

Result<framework::Context> build_context() { return make_context(kSites); }

Result<std::string> splash_video_address() { return splash_video_url(kSites); }

std::string extra_splash_script() { return {}; }

std::optional<std::chrono::milliseconds> splash_delay_override() { return std::nullopt; }

}  // namespace lumo::app_config
