// A scripted WebSocket server for tests: listens on 127.0.0.1 (port 0) and runs a test-given
// script, on its own thread, for every connection it accepts. Synchronous Beast underneath, so a
// script reads top to bottom; every blocking read gives up after a while so a broken test ends.
#pragma once

#include "common/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumo::testing {

// Runs a coroutine on the global runtime and waits for its value.
template <class T>
T run_task(async::Task<T> task) {
  return boost::asio::co_spawn(async::Runtime::global().context(), std::move(task), boost::asio::use_future).get();
}

namespace ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
}  // namespace ws_detail

class ScriptConnection {
 public:
  using Json = nlohmann::ordered_json;

  explicit ScriptConnection(ws_detail::tcp::socket socket) : ws_(std::move(socket)) {
    ws_.control_callback([this](ws_detail::websocket::frame_type kind, ws_detail::beast::string_view payload) {
      if (kind == ws_detail::websocket::frame_type::close) got_close_frame_ = true;
      if (kind == ws_detail::websocket::frame_type::pong) {
        std::lock_guard lock(mutex_);
        pongs_.emplace_back(payload.data(), payload.size());
      }
    });
  }

  bool accept() {
    boost::system::error_code ec;
    ws_.accept(ec);
    return !ec;
  }

  // The next data message; nullopt after a close, an error or the socket's read time-out.
  std::optional<std::string> read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      last_error_ = ec;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.data());
  }
  std::optional<Json> read_json() {
    auto text = read();
    if (!text) return std::nullopt;
    auto j = Json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  // Reads until the connection ends; true when the client sent a close frame.
  bool read_until_closed() {
    while (read()) {
    }
    return got_close_frame_;
  }
  const ws_detail::websocket::close_reason& close_reason() const { return ws_.reason(); }
  boost::system::error_code last_error() const { return last_error_; }
  bool got_close_frame() const { return got_close_frame_; }

  void send_text(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
  }
  void send_json(const Json& j) { send_text(j.dump()); }
  void send_binary(const std::string& bytes) {
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes), ec);
  }
  void send_ping(const std::string& payload) {
    boost::system::error_code ec;
    ws_.ping(ws_detail::websocket::ping_data(payload.data(), payload.size()), ec);
  }
  void send_pong(const std::string& payload) {
    boost::system::error_code ec;
    ws_.pong(ws_detail::websocket::ping_data(payload.data(), payload.size()), ec);
  }
  // A close frame with a code and reason, or an empty one; the TCP connection is then shut.
  void send_close(std::uint16_t code, const std::string& reason) { send_close_raw(code, reason, true); }
  void send_empty_close() { send_close_raw(0, "", false); }
  // A close frame that leaves the TCP connection open; hold_until_client_ends() may follow.
  void send_close_keeping_tcp(std::uint16_t code, const std::string& reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    send_raw(std::string{static_cast<char>(0x88), static_cast<char>(payload.size() + reason.size())} + payload + reason);
  }
  // Bytes written below the WebSocket layer: frames that Beast would refuse to send.
  void send_raw(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(ws_.next_layer(), boost::asio::buffer(bytes), ec);
  }
  // Keeps the TCP connection open and reads, below the WebSocket layer, until the client ends it
  // (or the socket's read time-out passes); returns the raw bytes the client sent meanwhile.
  std::string hold_until_client_ends() {
    std::string seen;
    char chunk[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = ws_.next_layer().read_some(boost::asio::buffer(chunk), ec);
      seen.append(chunk, n);
      if (ec) return seen;
    }
  }
  // Closes the TCP connection without a close frame.
  void drop() {
    std::lock_guard lock(mutex_);
    boost::system::error_code ec;
    ws_.next_layer().shutdown(ws_detail::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  // Wakes a script blocked on this connection (server shutdown); safe from another thread.
  void interrupt() {
    std::lock_guard lock(mutex_);
    if (ws_.next_layer().is_open()) ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
  }

  // obs-websocket helpers.
  void send_hello(const std::optional<Json>& authentication = std::nullopt) {
    Json d = Json::object();
    d["obsWebSocketVersion"] = "5.1.0";
    d["rpcVersion"] = 1;
    if (authentication) d["authentication"] = *authentication;
    send_json(Json{{"op", 0}, {"d", d}});
  }
  void send_identified() { send_json(Json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}); }
  // Hello, the client's Identify (returned), Identified.
  std::optional<Json> open_session() {
    send_hello();
    auto identify = read_json();
    if (!identify) return std::nullopt;
    send_identified();
    return identify;
  }
  static Json response(const Json& request, bool ok, const std::optional<Json>& data = Json::object(),
                       const std::optional<std::string>& comment = std::nullopt) {
    Json status = {{"result", ok}, {"code", ok ? 100 : 600}};
    if (comment) status["comment"] = *comment;
    Json d = {{"requestType", request["d"]["requestType"]}, {"requestId", request["d"]["requestId"]}, {"requestStatus", status}};
    if (data) d["responseData"] = *data;
    return Json{{"op", 7}, {"d", d}};
  }

  std::vector<std::string> pongs() const {
    std::lock_guard lock(mutex_);
    return pongs_;
  }
  int native_handle() { return ws_.next_layer().native_handle(); }
  ws_detail::websocket::stream<ws_detail::tcp::socket>& stream() { return ws_; }

 private:
  void send_close_raw(std::uint16_t code, const std::string& reason, bool with_payload) {
    // Written by hand so that an empty close frame is possible and no answer is awaited.
    std::string frame{static_cast<char>(0x88)};
    std::string payload;
    if (with_payload) {
      payload.push_back(static_cast<char>(code >> 8));
      payload.push_back(static_cast<char>(code & 0xff));
      payload += reason;
    }
    frame.push_back(static_cast<char>(payload.size()));
    frame += payload;
    boost::system::error_code ec;
    boost::asio::write(ws_.next_layer(), boost::asio::buffer(frame), ec);
    // Like a real server: wait for the client's answering close frame, then end the TCP stream.
    char sink[4096];
    if (!ec) ws_.next_layer().read_some(boost::asio::buffer(sink), ec);
    ws_.next_layer().shutdown(ws_detail::tcp::socket::shutdown_both, ec);
  }

  ws_detail::websocket::stream<ws_detail::tcp::socket> ws_;
  mutable std::mutex mutex_;
  std::vector<std::string> pongs_;
  bool got_close_frame_ = false;
  boost::system::error_code last_error_;
};

class ScriptServer {
 public:
  using Script = std::function<void(ScriptConnection&)>;

  // `accept_websocket` false hands the raw TCP connection to the script before any handshake.
  explicit ScriptServer(Script script, bool accept_websocket = true)
      : script_(std::move(script)), accept_websocket_(accept_websocket), acceptor_(io_) {
    using namespace ws_detail;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& c : live_) c->interrupt();
    }
    for (auto& t : threads_) t.join();
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void accept_loop() {
    using namespace ws_detail;
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      timeval tv{20, 0};  // a script never waits for ever
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      auto conn = std::make_shared<ScriptConnection>(std::move(socket));
      {
        std::lock_guard lock(mutex_);
        live_.push_back(conn);  // kept open until the server goes, so interrupt() never hits a reused fd
      }
      ++connections_;
      threads_.emplace_back([this, conn] {
        if (!accept_websocket_ || conn->accept()) script_(*conn);
        conn->drop();
      });
    }
  }

  Script script_;
  bool accept_websocket_;
  ws_detail::asio::io_context io_;
  ws_detail::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptConnection>> live_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;  // last: started once everything above exists
};

}  // namespace lumo::testing
