// An obs-websocket look-alike over the scripted server: Hello, Identify, Identified, then each
// request answered by a test-given responder. Everything it receives is logged.
#pragma once

#include "support/ws_script_server.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumo::obs::testing {

using lumo::testing::run_task;
using lumo::testing::ScriptConnection;
using lumo::testing::ScriptServer;
using Json = nlohmann::ordered_json;

class FakeObs {
 public:
  struct Received {
    int connection;
    std::string text;
  };
  // Given the request and the number of the connection it came on (from 1), the message to send
  // back; nullopt drops the connection instead.
  using Responder = std::function<std::optional<Json>(const Json& request, int connection)>;

  static Responder succeed(Json data = Json::object()) {
    return [data](const Json& req, int) { return ScriptConnection::response(req, true, data); };
  }
  static Responder refuse(std::string comment) {
    return [comment](const Json& req, int) { return ScriptConnection::response(req, false, std::nullopt, comment); };
  }

  explicit FakeObs(Responder responder)
      : responder_(std::move(responder)), server_([this](ScriptConnection& c) { serve(c); }) {}

  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The requests (op 6) received, as parsed JSON.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& r : received()) {
      auto j = Json::parse(r.text, nullptr, false);
      if (j.is_object() && j.value("op", -1) == 6) out.push_back(j);
    }
    return out;
  }
  // How the connections ended, in the order they ended: true for a close frame from the client.
  std::vector<bool> close_frames() const {
    std::lock_guard lock(mutex_);
    return close_frames_;
  }

 private:
  void serve(ScriptConnection& conn) {
    int number;
    {
      std::lock_guard lock(mutex_);
      number = ++count_;
    }
    conn.send_hello();
    for (;;) {
      auto text = conn.read();
      if (!text) break;
      {
        std::lock_guard lock(mutex_);
        received_.push_back({number, *text});
      }
      auto msg = Json::parse(*text, nullptr, false);
      if (msg.is_object() && msg.value("op", -1) == 1) {
        conn.send_identified();
        continue;
      }
      auto answer = responder_(msg, number);
      if (!answer) {
        conn.drop();
        break;
      }
      conn.send_json(*answer);
    }
    std::lock_guard lock(mutex_);
    close_frames_.push_back(conn.got_close_frame());
  }

  Responder responder_;
  mutable std::mutex mutex_;
  int count_ = 0;
  std::vector<Received> received_;
  std::vector<bool> close_frames_;
  ScriptServer server_;  // last: its threads use the members above
};

inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace lumo::obs::testing
