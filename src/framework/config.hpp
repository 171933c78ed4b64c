// Application configuration and permission data, fixed at build time (app_config/ builds it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::framework {

// The framework's own application scheme ("lumo://localhost/..."): pages under it are local pages.
inline constexpr const char* app_scheme = "lumo";

// Where a window's page comes from.
struct WindowUrl {
  enum class Kind {
    App,             // an application page ("index.html"), mapped to the configured main page address
    CustomProtocol,  // app, asset, file, about or the framework's own scheme: loaded as a local page
    External,        // any other address
  };
  Kind kind = Kind::App;
  std::string value;  // the page path for App, the address otherwise
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct WindowConfig {
  std::string label;
  WindowUrl url;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<std::pair<double, double>> position;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focused = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  std::optional<Rgba> background_color;
};

// One permission grant: these windows, showing these pages, may call these framework commands.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;         // window labels
  bool local_pages = true;                  // app scheme pages and the main page's site
  std::vector<std::string> remote_patterns;  // "https://host/*" style URL patterns
  // The framework commands granted, each by the name a page calls it with:
  // "plugin:<plugin>|<command>", or "plugin:<plugin>|*" for every command of that plugin.
  std::vector<std::string> commands;
};

struct Context {
  std::string product_name;
  std::string version;  // "11.0.0"
  std::string identifier;
  std::string description;
  std::string main_page_url;  // the address that App pages map to
  std::vector<WindowConfig> windows;
  std::vector<Capability> capabilities;
  bool global_page_interface = true;
  // The application icon, the default icon of every window: PNG images of one picture at several
  // sizes (the data lives for the whole process).
  std::vector<std::string_view> icon_images;
};

}  // namespace lumo::framework
