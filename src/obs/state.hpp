// The shared OBS state and the request layer: one shared session, reopened once on failure.
#pragma once

#include "common/async/lock.hpp"
#include "obs/session.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace lumo::obs {

// Three locks, taken one at a time; the only nesting is `connection`, then `connected_since`
// (obs_disconnect). Nobody waits for another lock while holding `config`.
struct ObsState {
  async::AsyncLocked<std::optional<ObsConfig>> config;
  async::AsyncLocked<std::optional<ObsSession>> connection;  // "the slot"
  async::AsyncLocked<std::optional<std::chrono::system_clock::time_point>> connected_since;
  // Deadlines for the sessions this state opens; set before the state is shared.
  ObsTimings timings;
};

inline constexpr const char* kObsNotConnected = "Chưa kết nối OBS. Hãy bấm CONNECT OBS trước.";

// Sends one request (op 6) with a fresh UUID v4 id and waits for the RequestResponse carrying that
// id, skipping every other message. Returns the response data (an empty object when `data` is
// `drop`), or OBS's comment on failure.
Task<Result<Json>> obs_call(ObsSession& session, std::string request_type, Json request_data,
                            ResponseData data = ResponseData::keep);

// `obs_call` over the shared session, opening it when the slot is empty; after any failure on
// that session, drops it, opens a new one and tries once more. Holds `connection` throughout.
Task<Result<Json>> obs_request(ObsState& state, std::string request_type, Json request_data,
                               ResponseData data = ResponseData::keep);

}  // namespace lumo::obs
