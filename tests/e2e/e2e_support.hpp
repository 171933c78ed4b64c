// Helpers shared by the end-to-end tests of the real program: polling, page reports sent to the
// local server, and X window queries.
#pragma once

#include "support/http_server.hpp"
#include "support/x11_session.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace lumo::test::e2e {

using Json = nlohmann::json;

// A splash that lasts the whole test: "main" is then shown only by a hand-over.
inline constexpr const char* kLongSplash = "LUMO_TEST_SPLASH_DELAY_MS=600000";

inline bool poll(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

// The X window id of "main" once it is shown and the splash window is gone, or "" after `timeout`.
inline std::string wait_for_main_after_splash(const X11Session& x, std::chrono::milliseconds timeout) {
  std::string main_window;
  poll(
      [&] {
        auto mains = x.find_windows("^Lumo lumo$");
        if (mains.empty() || !x.find_windows("^Loading$", false).empty()) return false;
        main_window = mains.front();
        return true;
      },
      timeout);
  return main_window;
}

// The reports ({"what", "value"} posted to /report) the pages sent so far, by name (the last one wins).
inline std::map<std::string, Json> reports(const HttpServer& server) {
  std::map<std::string, Json> out;
  for (const HttpRequest& r : server.requests()) {
    if (r.method != "POST" || !r.target.starts_with("/report")) continue;
    Json j = Json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("what")) out[j["what"].get<std::string>()] = j["value"];
  }
  return out;
}

inline std::string dump_requests(const HttpServer& server) {
  std::string out;
  for (const HttpRequest& r : server.requests()) out += "\n" + r.method + " " + r.target + " " + r.body;
  return out;
}

// Whether a Unix socket is bound to `name` (a path, or "@" and an abstract name), as /proc/net/unix
// lists it.
inline bool unix_socket_bound(const std::string& name) {
  std::ifstream in("/proc/net/unix");
  for (std::string line; std::getline(in, line);)
    if (line.ends_with(" " + name)) return true;
  return false;
}

// The live web processes that WebKit started as children of `pid`.
inline std::set<int> web_processes_of(int pid) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != pid || state == 'Z') continue;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec).filename() == "WebKitWebProcess")
      out.insert(std::stoi(name));
  }
  return out;
}

// Waits until the web processes of `pid` satisfy `want`; the last ones seen.
inline std::set<int> wait_web_processes_of(int pid, const std::function<bool(const std::set<int>&)>& want,
                                           std::chrono::milliseconds timeout) {
  std::set<int> now;
  poll(
      [&] {
        now = web_processes_of(pid);
        return want(now);
      },
      timeout);
  return now;
}

// Process ids as " 12 34", for failure messages.
inline std::string pid_text(const std::set<int>& pids) {
  std::string out;
  for (int p : pids) out += " " + std::to_string(p);
  return out;
}

inline unsigned long parse_window_id(const std::string& text) { return std::stoul(text, nullptr, 0); }

// The window id in _NET_ACTIVE_WINDOW, 0 when none.
inline unsigned long active_window(const X11Session& x) {
  auto out = run_capture({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, x.environment()).value_or("");
  auto hash = out.find("# ");
  if (hash == std::string::npos) return 0;
  try {
    return parse_window_id(out.substr(hash + 2));
  } catch (...) {
    return 0;
  }
}

// The top-level window that holds the input focus (GTK gives it to a child of its own), 0 when none
// or when it cannot be asked.
inline unsigned long input_focus(const X11Session& x) {
  auto out = run_capture({"xdotool", "getwindowfocus"}, x.environment()).value_or("");
  try {
    return parse_window_id(out);
  } catch (...) {
    return 0;
  }
}

inline bool is_hidden_state(const X11Session& x, const std::string& window) {
  return x.window_property(window, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}

inline std::filesystem::path artifact_dir() {
  std::filesystem::path dir = LUMO_ARTIFACT_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

// A window's position on the screen and its size, as xdotool reports them.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

inline std::optional<Geometry> window_geometry(const X11Session& x, const std::string& window) {
  auto out = run_capture({"xdotool", "getwindowgeometry", window}, x.environment());
  if (!out) return std::nullopt;
  Geometry g;
  auto pos = out->find("Position: "), size = out->find("Geometry: ");
  if (pos == std::string::npos || size == std::string::npos) return std::nullopt;
  if (std::sscanf(out->c_str() + pos, "Position: %d,%d", &g.x, &g.y) != 2) return std::nullopt;
  if (std::sscanf(out->c_str() + size, "Geometry: %dx%d", &g.width, &g.height) != 2) return std::nullopt;
  return g;
}

// The minimum size in WM_NORMAL_HINTS, e.g. "360 by 280"; "" when none is set.
inline std::string minimum_size_hint(const X11Session& x, const std::string& window) {
  std::string hints = x.window_property(window, "WM_NORMAL_HINTS");
  const std::string key = "program specified minimum size: ";
  auto at = hints.find(key);
  if (at == std::string::npos) return "";
  auto end = hints.find('\n', at);
  return hints.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

}  // namespace lumo::test::e2e
