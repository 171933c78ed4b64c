// The lowest layer of the OBS client: one JSON message per WebSocket frame, each wait bounded.
#pragma once

#include "common/async/runtime.hpp"
#include "common/result.hpp"
#include "common/websocket/client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace lumo::obs {

using async::Task;
using Json = nlohmann::ordered_json;

// Deadlines of the OBS client. The defaults are the shipped values; tests shorten them.
struct ObsTimings {
  async::Clock::duration connect = std::chrono::seconds(8);  // resolve + TCP + opening handshake
  async::Clock::duration read = std::chrono::seconds(8);     // per frame awaited
  async::Clock::duration send = std::chrono::seconds(8);     // per frame, until it is flushed
};

// One open connection to OBS with a single holder. Dropping it closes the TCP connection without
// a close frame.
struct ObsSession {
  ws::Client client;
  ObsTimings timings;
};

// What a read keeps of a message: all of it, or all but the "responseData" of a request's answer
// (checked like the rest, then left out) when the caller has no use for the data.
enum class ResponseData { keep, drop };

// The next JSON message (any JSON value). Pings are answered with the same payload; pings, pongs
// and the frames a read skips each restart the read deadline.
Task<Result<Json>> obs_read_message(ObsSession& session, ResponseData data = ResponseData::keep);

// Writes `value` as compact JSON in one text frame.
Task<Status> obs_send_json(ObsSession& session, const Json& value);

// The description of the first invalid UTF-8 sequence in `bytes`, or nullopt when all is valid.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace lumo::obs
