/*
 * Commands for the calling window and for detached windows. Failures from the window layer come
 * back as "what: error" text built by with_reason. detached_window_config checks the arguments and
 * fills a WindowConfig. open_detached_window asks any window already under the label to close,
 * then builds the new one from that config once the old window is gone. Commands that need the
 * window manager to act answer through a BoolAnswer callback instead of returning.
 */
#include "shell/windows/window_commands.hpp"

#include "common/strings.hpp"
#include "common/text/white_space.hpp"
#include "common/url/url.hpp"

#include <chrono>
#include <cmath>
#include <memory>

namespace lumo::shell {

namespace {

constexpr double default_width = 640, default_height = 480;
// A size below these falls back to the default above rather than being raised to the limit, so a
// width of 100 becomes 640.
constexpr double smallest_width = 260, smallest_height = 220;
// Minimum sizes used only when the caller gives none. A given minimum is stored as it is.
constexpr double default_min_width = 360, default_min_height = 280;

// Long enough for any window manager to answer, short enough not to leave the page hanging when
// there is none (the state is then reported as it stands).
constexpr std::chrono::milliseconds maximize_wait{1000};

// For example: "close window failed: " followed by the layer's error text.
std::string with_reason(std::string_view what, const std::string& error) { return std::string(what) + ": " + error; }

// NaN and infinities fail isfinite, so they also fall back. A value equal to the smallest size is
// kept.
double size_or_default(double given, double smallest, double fallback) {
  return std::isfinite(given) && given >= smallest ? given : fallback;
}

// Addresses with these schemes get the CustomProtocol kind, and all others get External. The ASCII
// comparison ignores case, so "FILE" matches.
bool is_custom_protocol_scheme(std::string_view scheme) {
  for (std::string_view s : {"app", "asset", "file", "about", framework::app_scheme})
    if (iequals_ascii(scheme, s)) return true;
  return false;
}

}  // namespace

Status win_close(framework::Window& window) {
  if (auto r = window.close(); !r) return fail(with_reason("close window failed", r.error()));
  return {};
}

Status win_minimize(framework::Window& window) {
  if (auto r = window.minimize(); !r) return fail(with_reason("minimize window failed", r.error()));
  return {};
}

// Reads the current state and requests the opposite. A failed read or request answers the error at
// once and skips the wait.
void win_toggle_maximize(framework::WindowPtr window, BoolAnswer answer) {
  auto maximized = window->is_maximized();
  if (!maximized) return answer(fail(with_reason("read maximize state failed", maximized.error())));

  const bool want = !*maximized;
  if (auto r = want ? window->maximize() : window->unmaximize(); !r)
    return answer(fail(with_reason(want ? "maximize window failed" : "unmaximize window failed", r.error())));
  // The answer is the state the window manager has applied, not the one asked for.
  window->wait_for_maximized(want, maximize_wait, [answer = std::move(answer)](bool now) { answer(now); });
}

// Repeats the label and url checks of open_detached_window so the config can be built on its own.
// The stored label, address and title are the trimmed texts, not the parser's serialization.
Result<framework::WindowConfig> detached_window_config(const DetachedWindowArgs& args) {
  const std::string label(text::trim_unicode_white_space(args.label));
  const std::string address(text::trim_unicode_white_space(args.url));
  const std::string title(text::trim_unicode_white_space(args.title));
  if (label.empty()) return fail("label is required");
  if (address.empty()) return fail("url is required");

  auto parsed = url::parse(address);
  if (!parsed) return fail("invalid window url: " + parsed.error());

  framework::WindowConfig config;
  config.label = label;
  config.url.kind = is_custom_protocol_scheme(parsed->scheme()) ? framework::WindowUrl::Kind::CustomProtocol
                                                                : framework::WindowUrl::Kind::External;
  config.url.value = address;
  // An empty or all-white-space title falls back to the fixed one.
  config.title = title.empty() ? "Detached" : title;
  config.width = size_or_default(args.width, smallest_width, default_width);
  config.height = size_or_default(args.height, smallest_height, default_height);
  config.min_width = args.min_width.value_or(default_min_width);
  config.min_height = args.min_height.value_or(default_min_height);
  config.resizable = true;
  config.visible = true;
  config.skip_taskbar = false;
  config.shadow = false;
  // Together with no decorations and a fully transparent background, the page draws the whole
  // window itself.
  config.transparent = true;
  config.decorations = false;
  config.background_color = framework::Rgba{0, 0, 0, 0};
  config.always_on_top = false;
  config.center = false;
  return config;
}

void open_detached_window(framework::App& app, DetachedWindowArgs args, BoolAnswer answer) {
  const std::string label(text::trim_unicode_white_space(args.label));
  // These checks run before the close below, so an empty label or url leaves an open window alone.
  // An unparsable url is found only after the close.
  if (label.empty()) return answer(fail("label is required"));
  if (text::trim_unicode_white_space(args.url).empty()) return answer(fail("url is required"));

  // An open window under this label is asked to close even when the new address turns out bad.
  if (auto existing = app.get_window(label)) (void)existing->close();

  auto config = detached_window_config(args);
  if (!config) return answer(fail(std::move(config.error())));

  // The window is built only after the label is free. The App is captured by reference, so it must
  // outlive this callback.
  app.when_window_gone(label, [&app, config = std::move(*config), answer = std::move(answer)] {
    auto window = app.build_window(config);
    if (!window) return answer(fail(with_reason("create detached window failed", window.error())));
    (void)(*window)->show();
    (void)(*window)->set_focus();
    answer(true);
  });
}

Result<bool> close_detached_window(framework::App& app, const std::string& label) {
  const std::string trimmed(text::trim_unicode_white_space(label));
  if (trimmed.empty()) return fail("label is required");
  auto window = app.get_window(trimmed);
  // Having no window under the label is not an error.
  if (!window) return false;
  if (auto r = window->close(); !r) return fail(with_reason("close detached window failed", r.error()));
  return true;
}

}  // namespace lumo::shell
