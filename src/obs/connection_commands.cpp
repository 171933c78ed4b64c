/*
 * Implements the three connection commands over the shared ObsState and turns their records into
 * the JSON the pages read. obs_connect proves new settings on a private session before it stores
 * the config, then the session, then the start time. obs_get_status checks the stored settings
 * with a GetVersion request through obs_request. obs_disconnect clears all three. The
 * connected_since time is set by a successful connect or by the first good status check after it
 * was cleared, and it is cleared by a failed check or a disconnect.
 */
#include "obs/connection_commands.hpp"

#include "common/text/white_space.hpp"

namespace lumo::obs {

namespace {

// Used when the trimmed host is empty, and reported by obs_get_status when no settings are saved.
constexpr const char* kDefaultHost = "127.0.0.1";
// Used in place of a port of 0 passed to obs_connect, and reported with kDefaultHost when nothing
// is saved.
constexpr std::uint16_t kDefaultPort = 4455;

}  // namespace

Json to_json(const ObsConnectResult& r) {
  Json j = Json::object();
  j["connected"] = r.connected;
  j["ip"] = r.ip;
  j["port"] = r.port;
  return j;
}

Json to_json(const ObsStatus& s) {
  Json j = Json::object();
  j["connected"] = s.connected;
  j["ip"] = s.ip;
  j["port"] = s.port;
  j["sessionDuration"] = s.session_duration;
  // A missing start time becomes JSON null, not 0.
  j["connectedSince"] = s.connected_since ? Json(*s.connected_since) : Json(nullptr);
  return j;
}

std::string obs_host_or_default(std::string_view ip) {
  auto host = text::trim_unicode_white_space(ip);
  return host.empty() ? std::string(kDefaultHost) : std::string(host);
}

ObsSessionTimes obs_session_times(std::chrono::system_clock::time_point since,
                                  std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  ObsSessionTimes t{0, 0};
  // Example: since 10:00:00.000 and now 10:00:02.900 give 2, because duration_cast truncates; a
  // now at or before since leaves 0.
  if (now > since) t.session_duration = static_cast<std::uint64_t>(duration_cast<seconds>(now - since).count());
  auto ms = duration_cast<milliseconds>(since.time_since_epoch()).count();
  // A time at or before the epoch leaves 0.
  if (ms > 0) t.connected_since_ms = static_cast<std::uint64_t>(ms);
  return t;
}

Task<Result<ObsConnectResult>> obs_connect(ObsState& state, std::string ip, std::uint16_t port,
                                           std::optional<std::string> password) {
  ObsConfig config{obs_host_or_default(ip), password.value_or(std::string{}), port == 0 ? kDefaultPort : port};

  // Proved on its own session, with no lock held: a failure leaves the state as it was.
  auto session = co_await obs_open_session(config, state.timings);
  if (!session) co_return fail(std::move(session.error()));
  std::string request_type = "GetVersion";
  Json request_data = Json::object();
  // Only the answer's success matters: its data (the version details) is not kept.
  if (auto version = co_await obs_call(*session, std::move(request_type), std::move(request_data), ResponseData::drop);
      !version)
    co_return fail(std::move(version.error()));

  // Built before config is moved into the saved slot below.
  ObsConnectResult result{true, config.host, config.port};
  {
    auto saved = co_await state.config.lock();
    *saved = std::move(config);
  }
  {
    auto slot = co_await state.connection.lock();
    *slot = std::move(*session);  // an old session is dropped without a close frame
  }
  {
    // Restarts the session clock even when a session was already open.
    auto since = co_await state.connected_since.lock();
    *since = std::chrono::system_clock::now();
  }
  co_return result;
}

Task<Result<ObsStatus>> obs_get_status(ObsState& state) {
  std::optional<ObsConfig> config;
  {
    auto saved = co_await state.config.lock();
    config = *saved;
  }
  // Having no saved settings is a normal answer, not an error: the defaults are shown with
  // connected false.
  if (!config) co_return ObsStatus{false, kDefaultHost, kDefaultPort, 0, std::nullopt};

  std::string request_type = "GetVersion";
  Json request_data = Json::object();
  // May open or reopen the shared session, because obs_request does so when the slot is empty or
  // when the first call fails.
  auto check = co_await obs_request(state, std::move(request_type), std::move(request_data), ResponseData::drop);
  // Taken after obs_request has released the connection lock, so no lock is nested here.
  auto since = co_await state.connected_since.lock();
  if (!check) {
    since->reset();
    co_return ObsStatus{false, config->host, config->port, 0, std::nullopt};
  }
  // After a failed check has cleared it, the next good check starts the clock from now.
  if (!since->has_value()) *since = std::chrono::system_clock::now();
  auto times = obs_session_times(**since, std::chrono::system_clock::now());
  co_return ObsStatus{true, config->host, config->port, times.session_duration, times.connected_since_ms};
}

Task<Result<bool>> obs_disconnect(ObsState& state) {
  bool had = false;
  {
    auto saved = co_await state.config.lock();
    // The result reports whether settings existed, not whether a session was open.
    had = saved->has_value();
    saved->reset();
  }
  auto slot = co_await state.connection.lock();
  // Moved out under the lock, so the slot is already empty before the close is awaited.
  std::optional<ObsSession> session = std::move(*slot);
  slot->reset();
  if (session) {
    // An empty close frame, no time limit; an error is of no interest since the session goes anyway.
    (void)co_await session->client.close(std::nullopt);
    session.reset();
  }
  {
    auto since = co_await state.connected_since.lock();
    since->reset();
  }
  co_return had;
}

}  // namespace lumo::obs
