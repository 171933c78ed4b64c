#include "webcast_backup/channel/channel.hpp"

#include "common/time.hpp"
#include "common/websocket/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace lumo::backup {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using async::Clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kChannelPathPrefix = "/webcast-mate/";
// Read deadlines in a row without a text, ping or pong frame that end the session.
constexpr std::uint32_t kSilentPeriodLimit = 3;

std::string job_assigned_message(const std::string& job_id) {
  std::string text = kWsJobAssignedMessage;
  text.replace(text.find("{}"), 2, job_id);
  return text;
}

// The registered reason phrase of an HTTP status code, whatever the server wrote.
std::string standard_reason(unsigned code) {
  if (code == 418) return "I'm a teapot";
  const http::status status = http::int_to_status(code);
  // Beast also names three unregistered codes.
  if (status == http::status::unknown || code == 444 || code == 499 || code == 599) return "<unknown status code>";
  return std::string(http::obsolete_reason(status));
}

// The client's text for a failed connect: the HTTP status of a refused upgrade, otherwise the
// network or TLS error.
std::string connect_error_text(const ws::ConnectError& error) {
  if (error.kind == ws::ConnectError::Kind::declined)
    return "HTTP error: " + std::to_string(error.http_status) + " " + standard_reason(error.http_status);
  return "IO error: " + error.text;
}

// What the reader hands to the session: a data message, a ping or pong (one entry for a run of
// them), or the error that ended the stream.
struct Event {
  enum class Kind { message, control, read_error };
  Kind kind = Kind::message;
  ws::Message message;
  ws::ReadError error;
};

// The open connection with at most one read pending and the events it produced. A passing read
// deadline must not cancel the pending read (that would kill the stream), so the read runs as its
// own task and the session waits for its events or the deadline. Everything here runs on the
// connection's strand.
struct Channel {
  explicit Channel(ws::Client c) : client(std::move(c)), wake(client.executor()) {}

  ws::Client client;
  asio::steady_timer wake;  // cancelled whenever an event is queued or the read ends
  std::deque<Event> events;
  bool reading = false;
};

Task<void> read_once(std::shared_ptr<Channel> channel) {
  Channel* raw = channel.get();  // alive: this task holds the channel until the read ends
  ws::ControlHook hook = [raw](ws::ControlKind kind, std::string_view) {
    if (kind == ws::ControlKind::close) return;  // the read itself reports the close
    if (raw->events.empty() || raw->events.back().kind != Event::Kind::control)
      raw->events.push_back(Event{Event::Kind::control, {}, {}});
    raw->wake.cancel();
  };
  auto read = channel->client.read(ws::no_deadline, std::move(hook));
  auto result = co_await std::move(read);
  channel->reading = false;
  Event event;
  if (result) {
    event.kind = Event::Kind::message;
    event.message = std::move(*result);
  } else {
    event.kind = Event::Kind::read_error;
    event.error = std::move(result.error());
  }
  channel->events.push_back(std::move(event));
  channel->wake.cancel();
}

void start_read(const std::shared_ptr<Channel>& channel) {
  channel->reading = true;
  asio::co_spawn(channel->client.executor(), read_once(channel), [channel](std::exception_ptr e) {
    if (!e) return;
    channel->reading = false;
    Event event;
    event.kind = Event::Kind::read_error;
    event.error = ws::ReadError{ws::ReadError::Kind::failed, "read failed", {}};
    channel->events.push_back(std::move(event));
    channel->wake.cancel();
  });
}

// The next queued event, or nullopt once `deadline` passes with none.
Task<std::optional<Event>> next_event(Channel& channel, Clock::time_point deadline) {
  for (;;) {
    if (!channel.events.empty()) {
      Event event = std::move(channel.events.front());
      channel.events.pop_front();
      co_return event;
    }
    if (Clock::now() >= deadline) co_return std::nullopt;
    channel.wake.expires_at(deadline);
    auto [ec] = co_await channel.wake.async_wait(use_tuple);
    (void)ec;  // a cancel means an event or the end of the read
  }
}

// Drops the connection and waits for the pending read to see it, so that nothing of the session
// outlives the call.
Task<void> finish(Channel& channel) {
  channel.client.drop();
  while (channel.reading) {
    channel.wake.expires_at(Clock::time_point::max());
    auto [ec] = co_await channel.wake.async_wait(use_tuple);
    (void)ec;
  }
  channel.events.clear();
}

Task<void> write_state_update(WebcastBackupState state, const BackupAuth& auth,
                              const DesktopSocketStateResponse& message) {
  std::function<void(WebcastBackupStatus&)> change = [&auth, &message](WebcastBackupStatus& s) {
    s.enabled = true;
    s.online = true;
    s.last_poll_at = unix_millis_now();
    s.server_url = auth.server_url;
    s.user_id = auth.user_id;
    s.username = auth.username;
    if (message.latest_job) {
      s.last_job_id = message.latest_job->id;
      s.last_job_status = message.latest_job->status.value_or("pending");
    }
    if (message.latest_backup && message.latest_backup->bytes) s.last_zip_bytes = *message.latest_backup->bytes;
    s.last_error = message.last_error ? message.last_error->message : std::nullopt;
    s.last_message = message.open_job ? job_assigned_message(message.open_job->id) : std::string(kWsOnlineMessage);
  };
  co_await update_backup_status(std::move(state), std::move(change));
}

Task<void> write_keep_alive_update(WebcastBackupState state) {
  std::function<void(WebcastBackupStatus&)> change = [](WebcastBackupStatus& s) {
    s.online = true;
    s.last_error.reset();
    s.last_message = kWsKeepAliveMessage;
  };
  co_await update_backup_status(std::move(state), std::move(change));
}

// The read loop; runs on the connection's strand and ends with the session's result.
Task<Result<BackupSocketOutcome>> read_loop(std::shared_ptr<Channel> channel, WebcastBackupState state,
                                            BackupAuth auth, BackupSocketTimings timings) {
  std::uint32_t silent_periods = 0;
  std::optional<Result<BackupSocketOutcome>> end;
  while (!end) {
    if (!channel->reading) start_read(channel);
    const Clock::time_point deadline = Clock::now() + timings.read_deadline;
    auto waiting = next_event(*channel, deadline);
    std::optional<Event> event = co_await std::move(waiting);

    if (!event) {
      if (silent_periods < std::numeric_limits<std::uint32_t>::max()) ++silent_periods;
      if (silent_periods >= kSilentPeriodLimit) {
        end = fail(kWsSilentTooLong);
        break;
      }
      auto pinging = channel->client.ping(std::string(), timings.ping_send);
      auto sent = co_await std::move(pinging);
      if (!sent) {
        end = fail(kWsPingFailedPrefix + sent.error().text);
        break;
      }
      co_await write_keep_alive_update(state);
      continue;  // no account comparison after a keep-alive
    }

    switch (event->kind) {
      case Event::Kind::message:
        if (event->message.binary) break;
        silent_periods = 0;
        if (auto message = parse_webcast_mate_state_message(event->message.data)) {
          co_await write_state_update(state, auth, *message);
          if (message->open_job) end = BackupSocketOutcome{std::move(message->open_job)};
        }
        break;
      case Event::Kind::control:
        silent_periods = 0;  // pings were answered by the client with the same payload
        break;
      case Event::Kind::read_error:
        switch (event->error.kind) {
          case ws::ReadError::Kind::closed:
          case ws::ReadError::Kind::ended: end = fail(kWsClosedByServer); break;
          case ws::ReadError::Kind::timeout:
          case ws::ReadError::Kind::failed: end = fail(kWsReadErrorPrefix + event->error.text); break;
        }
        break;
    }
    if (end) break;

    std::optional<BackupAuth> current = co_await current_backup_auth(state);
    if (!current || *current != auth) end = BackupSocketOutcome{};
  }
  co_await finish(*channel);
  co_return std::move(*end);
}

}  // namespace

Result<url::Url> backup_ws_url(const BackupAuth& auth) {
  auto parsed = url::parse(auth.server_url);
  if (!parsed) return fail(kWsUrlInvalidPrefix + parsed.error());
  url::Url address = std::move(*parsed);

  std::string scheme;
  if (address.scheme() == "https") scheme = "wss";
  else if (address.scheme() == "http") scheme = "ws";
  else return fail(kWsSchemeUnsupportedPrefix + address.scheme() + ".");
  address.set_protocol(scheme);
  if (address.scheme() != scheme) return fail(kWsSchemeNotChanged);

  address.set_pathname(std::string(kChannelPathPrefix) + auth.overlay_token);

  // Without query and fragment: they start at the first '?' or '#' of the serialization, since
  // the user info, the host and the path hold those characters only percent-encoded.
  std::string href = address.href();
  if (auto cut = href.find_first_of("?#"); cut != std::string::npos) {
    href.resize(cut);
    auto reparsed = url::parse(href);
    if (!reparsed) return fail(kWsUrlInvalidPrefix + reparsed.error());
    address = std::move(*reparsed);
  }
  return address;
}

std::optional<DesktopSocketStateResponse> parse_webcast_mate_state_message(std::string_view text) {
  auto message = read_socket_state(text);
  if (!message || message->type != kStateMessageType) return std::nullopt;
  return std::move(*message);
}

Task<Result<BackupSocketOutcome>> run_backup_socket(WebcastBackupState state, BackupAuth auth,
                                                    BackupSocketTimings timings) {
  auto address = backup_ws_url(auth);
  if (!address) co_return fail(address.error());

  ws::Endpoint endpoint;
  endpoint.host = address->host().value_or("");
  endpoint.port = address->port_or_default().value_or(0);
  endpoint.target = address->pathname();
  endpoint.tls = address->scheme() == "wss";

  auto connecting = ws::Client::connect(std::move(endpoint), timings.connect);
  auto client = co_await std::move(connecting);
  if (!client) co_return fail(kWsConnectFailedPrefix + connect_error_text(client.error()));

  auto channel = std::make_shared<Channel>(std::move(*client));
  auto strand = channel->client.executor();
  auto loop = read_loop(channel, std::move(state), std::move(auth), timings);
  auto result = co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  co_return result;
}

}  // namespace lumo::backup
