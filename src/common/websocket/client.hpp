// A thin WebSocket client (ws:// and wss://) on Boost.Beast for coroutine callers.
//
// One connection, used by one task at a time for reading and at most one for writing. Every
// operation runs on the connection's own strand, so deadlines and control frames never race with
// the I/O they watch. A coroutine that itself runs on that strand (see `executor()`) performs the
// operations without hopping threads; any other caller is moved onto the strand and back.
// A deadline that passes closes the TCP connection: Beast cannot resume a stream whose pending
// operation was abandoned, so a time-out always ends the connection. A close frame or a protocol
// violation from the peer ends the read and the connection at once, whether or not the peer ends
// its TCP stream; a close frame is not answered with one.
#pragma once

#include "common/async/runtime.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::ws {

using async::Clock;
using async::Task;

// No time limit for an operation.
inline constexpr std::optional<Clock::duration> no_deadline = std::nullopt;

struct Endpoint {
  std::string host;  // host name or address; enclosing brackets of an IPv6 literal are accepted
  std::uint16_t port = 0;
  std::string target = "/";
  bool tls = false;  // wss: the peer's certificate is verified against the host name
};

struct ConnectError {
  enum class Kind {
    timeout,   // not open within the deadline
    failed,    // resolution, TCP, TLS or protocol error
    declined,  // the server answered the opening handshake with another HTTP response
  };
  Kind kind = Kind::failed;
  std::string text;  // the client's description of the error
  // For `declined`: the server's response.
  unsigned http_status = 0;
  std::string http_reason;
  std::string http_body;
};

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

struct Message {
  bool binary = false;
  std::string data;
};

struct ReadError {
  enum class Kind {
    timeout,  // no frame within the idle time
    ended,    // the TCP stream ended without a close frame
    closed,   // the peer sent a close frame
    failed,   // a protocol violation by the peer, or any other error
  };
  Kind kind = Kind::failed;
  std::string text;                 // `failed`: the client's description of the error
  std::optional<CloseFrame> close;  // `closed`: the frame's code and reason; nullopt for an empty close frame
};

struct WriteError {
  enum class Kind { timeout, failed };
  Kind kind = Kind::failed;
  std::string text;
};

enum class ControlKind { ping, pong, close };
// Sees each control frame as it arrives, inside a read; pings are answered automatically with a
// pong carrying the same payload.
using ControlHook = std::function<void(ControlKind, std::string_view payload)>;

class Client {
 public:
  Client();
  ~Client();  // closes the TCP connection without a close frame
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Resolves the host, connects over TCP (and TLS), and performs the opening handshake, all within
  // `timeout`. The handshake sends no headers beyond the protocol's own and asks for no subprotocol.
  static Task<std::expected<Client, ConnectError>> connect(Endpoint endpoint,
                                                           std::optional<Clock::duration> timeout);

  // Waits for the next data message. `idle` bounds each wait for a frame: every control frame that
  // arrives meanwhile restarts it.
  Task<std::expected<Message, ReadError>> read(std::optional<Clock::duration> idle, ControlHook hook = {});

  // Sends one text frame; the deadline covers handing the whole frame to the operating system.
  Task<std::expected<void, WriteError>> write_text(std::string text, std::optional<Clock::duration> timeout);

  Task<std::expected<void, WriteError>> ping(std::string payload, std::optional<Clock::duration> timeout);

  // Sends one close frame (empty when `frame` is nullopt) without waiting for the peer's answer,
  // then closes the TCP connection. The connection is closed even when the send fails.
  Task<std::expected<void, WriteError>> close(std::optional<CloseFrame> frame);

  // Closes the TCP connection at once, without a close frame.
  void drop();

  bool is_open() const;

  // The connection's strand; empty for a client that holds no connection. A sequence of
  // operations co_spawned there as one task costs no thread hops per operation.
  async::asio::any_io_executor executor() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumo::ws
