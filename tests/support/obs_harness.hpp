// A real OBS Studio for integration tests and benchmarks: its own Xvfb display, throwaway HOME and
// XDG folders, the obs-websocket server on a free loopback port, and a scene collection of our
// own. Start-up waits for OBS's Hello; stopping and restarting go by process id.
#pragma once

#include "common/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::testing {

struct ObsInstanceOptions {
  bool auth_required = false;
  std::string password;
  std::vector<std::string> scenes;  // in the order the OBS window shows them, top first
};

class ObsHarness {
 public:
  explicit ObsHarness(ObsInstanceOptions options);
  ~ObsHarness();  // stops OBS and its display, removes the folders
  ObsHarness(const ObsHarness&) = delete;
  ObsHarness& operator=(const ObsHarness&) = delete;

  // Why OBS cannot run here (a missing program), or nullopt.
  static std::optional<std::string> missing_prerequisite();

  // Starts the display (once) and OBS, and waits until OBS sends its Hello.
  Status start(std::chrono::seconds timeout = std::chrono::seconds(90));
  // Stops OBS (SIGTERM, then SIGKILL) and waits for the process to end.
  void stop();
  // Stops and starts OBS again on the same port and settings.
  Status restart(std::chrono::seconds timeout = std::chrono::seconds(90));

  std::uint16_t port() const { return port_; }
  bool running() const { return obs_pid_ > 0; }
  // The last lines of OBS's output, for failure messages.
  std::string log_tail(std::size_t max_bytes = 4000) const;

 private:
  Status start_display();
  Status write_settings();
  Status wait_for_hello(std::chrono::seconds timeout);

  ObsInstanceOptions options_;
  std::string root_;  // the throwaway folder holding HOME and the XDG folders
  std::uint16_t port_ = 0;
  std::string display_;
  pid_t xvfb_pid_ = -1;
  pid_t obs_pid_ = -1;
};

}  // namespace lumo::testing
