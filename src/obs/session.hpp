// Opening an identified OBS session: connect, Hello, Identify (authenticating when asked), Identified.
#pragma once

#include "obs/channel.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::obs {

// The saved connection settings, copied whole whenever they are read.
struct ObsConfig {
  std::string host;      // trimmed; "127.0.0.1" in place of an empty one
  std::string password;  // empty when none was given
  std::uint16_t port = 4455;
};

// True when `message` is an object whose "op" is a JSON integer equal to `op`.
bool obs_op_is(const Json& message, std::int64_t op);

// The obs-websocket authentication text:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string obs_auth_string(std::string_view password, std::string_view challenge, std::string_view salt);

// The Identify answering `hello`: rpcVersion 1, no events, and the authentication text only when
// the Hello's "d" holds the key "authentication".
Json obs_identify_message(const Json& hello, std::string_view password);

// Opens "ws://{host}:{port}" and identifies. On any failure after the connect, the connection is
// dropped before the error is returned.
Task<Result<ObsSession>> obs_open_session(ObsConfig config, ObsTimings timings = {});

}  // namespace lumo::obs
