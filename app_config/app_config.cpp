#include "app_config.hpp"

namespace lumo::app_config {

namespace {

// Framework commands granted to the admitted windows and pages.
const std::vector<std::string> kPermissions = {
    "core:app:default",
    "core:event:allow-emit",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
    "core:image:default",
    "core:menu:default",
    "core:path:default",
    "core:resources:default",
    "core:tray:default",
    "core:webview:allow-webview-position",
    "core:webview:allow-webview-size",
    "core:webview:allow-get-all-webviews",
    "core:webview:allow-create-webview-window",
    "core:webview:allow-internal-toggle-devtools",
    "core:window:allow-get-all-windows",
    "core:window:allow-outer-position",
    "core:window:allow-inner-position",
    "core:window:allow-outer-size",
    "core:window:allow-inner-size",
    "core:window:allow-current-monitor",
    "core:window:allow-primary-monitor",
    "core:window:allow-monitor-from-point",
    "core:window:allow-available-monitors",
    "core:window:allow-cursor-position",
    "core:window:allow-is-fullscreen",
    "core:window:allow-is-minimized",
    "core:window:allow-is-maximized",
    "core:window:allow-is-focused",
    "core:window:allow-is-decorated",
    "core:window:allow-is-resizable",
    "core:window:allow-is-maximizable",
    "core:window:allow-is-minimizable",
    "core:window:allow-is-closable",
    "core:window:allow-is-visible",
    "core:window:allow-is-enabled",
    "core:window:allow-title",
    "core:window:allow-theme",
    "core:window:allow-scale-factor",
    "core:window:allow-close",
    "core:window:allow-create",
    "core:window:allow-minimize",
    "core:window:allow-set-size",
    "core:window:allow-set-always-on-top",
    "core:window:allow-internal-toggle-maximize",
    "opener:allow-open-url",
    "opener:allow-reveal-item-in-dir",
};

}  // namespace

framework::WindowConfig main_window_entry() {
  framework::WindowConfig w;
  w.label = std::string(main_window_label);
  w.url = {framework::WindowUrl::Kind::App, "index.html"};
  w.title = std::string(product_name);
  w.width = 490;
  w.height = 880;
  w.center = false;
  w.resizable = false;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.fullscreen = false;
  w.maximized = false;
  w.focused = true;
  w.visible = false;  // shown by the splash hand-over
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.skip_taskbar = false;
  w.always_on_top = false;
  w.background_color = framework::Rgba{0, 0, 0, 0};
  return w;
}

framework::Capability main_capability(const Sites& sites) {
  framework::Capability c;
  c.identifier = "default";
  c.windows.emplace_back(main_window_label);
  c.windows.insert(c.windows.end(), detached_window_labels.begin(), detached_window_labels.end());
  c.local_pages = true;
  for (const auto* host : {&sites.main_host, &sites.other_host}) {
    c.remote_patterns.push_back(sites.scheme + "://" + *host + "/*");
    c.remote_patterns.push_back(sites.scheme + "://www." + *host + "/*");
  }
  c.permissions = kPermissions;
  return c;
}

std::string main_page_url(const Sites& sites) {
  return sites.scheme + "://" + sites.main_host + "/test.html?v=" + sites.build_tag;
}

std::string splash_video_url(const Sites& sites) { return sites.scheme + "://" + sites.main_host + "/splash.webm"; }

framework::Context make_context(const Sites& sites, bool with_main_window) {
  framework::Context ctx;
  ctx.product_name = std::string(product_name);
  ctx.version = std::string(version);
  ctx.identifier = std::string(identifier);
  ctx.description = std::string(description);
  ctx.main_page_url = main_page_url(sites);
  if (with_main_window) ctx.windows.push_back(main_window_entry());
  ctx.capabilities.push_back(main_capability(sites));
  ctx.global_page_interface = true;
  ctx.icon_images = icon_images();
  return ctx;
}

}  // namespace lumo::app_config
