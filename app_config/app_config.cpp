/*
 * Builds the configuration parts that every build shares from one Sites value: the hidden,
 * frameless "main" window entry, the single capability that grants the command list to "main" and
 * the detached windows, and the page and splash addresses. make_context puts these together into
 * one Context. Each build's build_context calls it with that build's own Sites. The test build
 * then adds to the identifier, so the identifier set here is not the final one there.
 */
#include "app_config.hpp"

namespace lumo::app_config {

namespace {

// Framework commands granted to the admitted windows and pages, by the names the pages call them
// with. Of these the program carries only the window commands of core_window_commands(); every other
// name is admitted and then answered "Command {} not found".
const std::vector<std::string> kGrantedCommands = {
    // application information, events, images, menus, paths, resources, the tray
    "plugin:app|*",
    "plugin:event|emit",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|*",
    "plugin:menu|*",
    "plugin:path|*",
    "plugin:resources|*",
    "plugin:tray|*",
    // web views
    "plugin:webview|position",
    "plugin:webview|size",
    "plugin:webview|list",
    "plugin:webview|create_window",
    "plugin:webview|toggle_devtools",
    // windows: queries
    "plugin:window|list",
    "plugin:window|outer_position",
    "plugin:window|inner_position",
    "plugin:window|outer_size",
    "plugin:window|inner_size",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|monitor_at_point",
    "plugin:window|monitors",
    "plugin:window|cursor_position",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|title",
    "plugin:window|theme",
    "plugin:window|scale_factor",
    // windows: actions
    "plugin:window|close",
    "plugin:window|create",
    "plugin:window|minimize",
    "plugin:window|set_size",
    "plugin:window|set_always_on_top",
    "plugin:window|toggle_maximize",
    // the opener (not registered: no handler)
    "plugin:opener|open_address",
    "plugin:opener|reveal_in_folder",
};

}  // namespace

// Describes a fixed 490 by 880 window that cannot be resized, has no frame and is transparent,
// with a background whose alpha is zero.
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
  // Nine labels in all: "main" first, then the eight detached labels in the order the header lists
  // them.
  c.windows.insert(c.windows.end(), detached_window_labels.begin(), detached_window_labels.end());
  c.local_pages = true;
  for (const auto* host : {&sites.main_host, &sites.other_host}) {
    c.remote_patterns.push_back(sites.scheme + "://" + *host + "/*");
    c.remote_patterns.push_back(sites.scheme + "://www." + *host + "/*");
  }
  c.commands = kGrantedCommands;
  return c;
}

std::string main_page_url(const Sites& sites) {
  return sites.scheme + "://" + sites.main_host + "/test.html?v=" + sites.build_tag;
}

std::string splash_video_url(const Sites& sites) { return sites.scheme + "://" + sites.main_host + "/splash.webm"; }

// The capability is added whether or not the "main" entry is, so a context built with
// with_main_window false still grants "main" and the detached windows.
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
