// obs_connect, obs_get_status and obs_disconnect, with the records they return.
#pragma once

#include "obs/state.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::obs {

struct ObsConnectResult {
  bool connected = true;
  std::string ip;
  std::uint16_t port = 0;
};

struct ObsStatus {
  bool connected = false;
  std::string ip;
  std::uint16_t port = 0;
  std::uint64_t session_duration = 0;              // whole seconds
  std::optional<std::uint64_t> connected_since;  // Unix milliseconds; null exactly when not connected
};

// {"connected":…,"ip":…,"port":…}
Json to_json(const ObsConnectResult& r);
// {"connected":…,"ip":…,"port":…,"sessionDuration":…,"connectedSince":…|null}
Json to_json(const ObsStatus& s);

// The trimmed host, or "127.0.0.1" when nothing is left.
std::string obs_host_or_default(std::string_view ip);

// The two numbers of a good status: whole seconds from `since` to `now` (0 when the clock went
// back) and `since` in Unix milliseconds (0 before 1970).
struct ObsSessionTimes {
  std::uint64_t session_duration;
  std::uint64_t connected_since_ms;
};
ObsSessionTimes obs_session_times(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now);

// Proves the settings on a fresh session (Identify + GetVersion) and only then saves them with it.
Task<Result<ObsConnectResult>> obs_connect(ObsState& state, std::string ip, std::uint16_t port,
                                           std::optional<std::string> password);

// Never fails: any failure of the check reads as connected false.
Task<Result<ObsStatus>> obs_get_status(ObsState& state);

// Forgets the settings and closes the session with a close frame; true when settings were saved.
Task<Result<bool>> obs_disconnect(ObsState& state);

}  // namespace lumo::obs
