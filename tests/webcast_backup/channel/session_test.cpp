#include "webcast_backup/channel/channel.hpp"

#include "support/ws_script_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/use_future.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumo::backup {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::ScriptConnection;
using testing::ScriptServer;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr const char* kStateType = R"("type":"webcast_mate_state")";

std::string state_message(const std::string& members) { return std::string("{") + kStateType + members + "}"; }
const std::string kOpenJobMessage = state_message(R"(,"openJob":{"id":"J9"})");

// Timers for tests that must not see a read deadline, and for those that are about them.
BackupSocketTimings no_quiet_periods() {
  BackupSocketTimings t;
  t.read_deadline = 10s;
  t.connect = 5s;
  return t;
}
BackupSocketTimings short_quiet_periods() {
  BackupSocketTimings t;
  t.read_deadline = 100ms;
  t.connect = 5s;
  t.ping_send = 2s;
  return t;
}

std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One frame the client sent, read below Beast on the server side.
struct ClientFrame {
  unsigned opcode = 0;
  std::string payload;
};

std::optional<ClientFrame> read_client_frame(ScriptConnection& conn) {
  auto& socket = conn.stream().next_layer();
  boost::system::error_code ec;
  auto read_exact = [&](void* out, std::size_t n) { return asio::read(socket, asio::buffer(out, n), ec) == n && !ec; };
  unsigned char head[2];
  if (!read_exact(head, 2)) return std::nullopt;
  std::uint64_t length = head[1] & 0x7f;
  if (length == 126 || length == 127) {
    unsigned char ext[8];
    const std::size_t n = length == 126 ? 2 : 8;
    if (!read_exact(ext, n)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if ((head[1] & 0x80) && !read_exact(mask, 4)) return std::nullopt;
  std::string payload(length, '\0');
  if (length && !read_exact(payload.data(), length)) return std::nullopt;
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  return ClientFrame{head[0] & 0x0fu, std::move(payload)};
}
constexpr unsigned kPingOpcode = 0x9;
constexpr unsigned kPongOpcode = 0xa;

class BackupSession : public ::testing::Test {
 protected:
  BackupAuth account(std::uint16_t port) const {
    return BackupAuth{"http://127.0.0.1:" + std::to_string(port), "tok-123", 42, std::string("streamer")};
  }
  void set_account(std::optional<BackupAuth> auth) { run_task(replace_backup_auth(state_, std::move(auth))); }
  WebcastBackupStatus status() { return run_task(backup_status_snapshot(state_)); }

  // Starts a session with `auth`, which is also made the shared account.
  std::future<Result<BackupSocketOutcome>> start(const BackupAuth& auth, BackupSocketTimings timings) {
    set_account(auth);
    auto task = run_backup_socket(state_, auth, timings);
    return asio::co_spawn(async::Runtime::global().context(), std::move(task), asio::use_future);
  }
  static Result<BackupSocketOutcome> finish(std::future<Result<BackupSocketOutcome>>& session) {
    if (session.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "session did not end";
      std::abort();
    }
    return session.get();
  }
  Result<BackupSocketOutcome> run(const BackupAuth& auth, BackupSocketTimings timings = no_quiet_periods()) {
    auto session = start(auth, timings);
    return finish(session);
  }

  WebcastBackupState state_;
};

// What the server saw of the opening handshake.
struct Handshake {
  std::string target;
  std::vector<std::string> header_names;
};

TEST_F(BackupSession, StateMessagesUpdateTheStatusAndAnOpenJobEndsTheSession) {
  auto seen = std::make_shared<Handshake>();
  ScriptServer server(
      [seen](ScriptConnection& conn) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code ec;
        http::read(conn.stream().next_layer(), buffer, request, ec);
        seen->target = std::string(request.target());
        for (const auto& field : request) seen->header_names.emplace_back(field.name_string());
        conn.stream().accept(request, ec);
        if (ec) return;
        conn.send_text(state_message(
            R"(,"latestJob":{"id":"J0"},"latestBackup":{"bytes":1234},"lastError":{"message":"disk full"},)"
            R"("extra":{"deep":[1,{"x":null}]})"));
        conn.send_text("not a state message");
        // No latestJob, no bytes, no error message: those fields keep, keep and clear.
        conn.send_text(state_message(
            R"(,"openJob":{"id":"J1","status":"completed","type":"full"},"latestBackup":{},"lastError":{})"));
        conn.read_until_closed();
      },
      /*accept_websocket=*/false);
  BackupAuth auth = account(server.port());
  auth.overlay_token = "tok en";
  const std::uint64_t before = unix_millis_now();

  auto outcome = run(auth);

  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->job, (DesktopBackupJob{"J1", "completed", "full"}));
  EXPECT_EQ(seen->target, "/webcast-mate/tok%20en");
  EXPECT_EQ(seen->header_names,
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  WebcastBackupStatus s = status();
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.server_url, auth.server_url);
  EXPECT_EQ(s.user_id, 42u);
  EXPECT_EQ(s.username, "streamer");
  ASSERT_TRUE(s.last_poll_at);
  EXPECT_GE(*s.last_poll_at, before);
  EXPECT_EQ(s.last_job_id, "J0");
  EXPECT_EQ(s.last_job_status, "pending");
  EXPECT_EQ(s.last_zip_bytes, 1234u);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.last_message, "Server vua giao lenh backup cho job J1.");
  EXPECT_EQ(s.last_upload_at, std::nullopt);
}

TEST_F(BackupSession, TheLastStateMessageSetsJobStatusBytesAndError) {
  ScriptServer server([](ScriptConnection& conn) {
    conn.send_text(state_message(
        R"(,"openJob":{"id":""},"latestJob":{"id":"J2","status":"running"},"latestBackup":{"bytes":0},)"
        R"("lastError":{"message":"Không đủ dung lượng"})"));
    conn.read_until_closed();
  });
  BackupAuth auth = account(server.port());
  auth.username.reset();

  auto outcome = run(auth);

  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->job, (DesktopBackupJob{"", std::nullopt, std::nullopt}));
  WebcastBackupStatus s = status();
  EXPECT_EQ(s.username, std::nullopt);
  EXPECT_EQ(s.last_job_id, "J2");
  EXPECT_EQ(s.last_job_status, "running");
  EXPECT_EQ(s.last_zip_bytes, 0u);
  EXPECT_EQ(s.last_error, "Không đủ dung lượng");
  EXPECT_EQ(s.last_message, "Server vua giao lenh backup cho job .");
}

// The server sends `frame` once the test has changed the shared account, then a job.
struct Gate {
  std::promise<void> connected;
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
};

using FrameSender = std::function<void(ScriptConnection&)>;

ScriptServer gated_server(std::shared_ptr<Gate> gate, FrameSender frame) {
  return ScriptServer([gate, frame](ScriptConnection& conn) {
    gate->connected.set_value();
    gate->go_future.wait_for(10s);
    frame(conn);
    conn.send_text(kOpenJobMessage);
    conn.read_until_closed();
  });
}

TEST_F(BackupSession, AnAccountChangeEndsTheSessionWithoutAJobAtTheNextFrame) {
  struct Case {
    const char* name;
    std::function<std::optional<BackupAuth>(BackupAuth)> change;
    bool ends_without_job;
  };
  const Case cases[] = {
      {"same account handed over again", [](BackupAuth a) { return a; }, false},
      {"cleared", [](BackupAuth) { return std::nullopt; }, true},
      {"token changed", [](BackupAuth a) { a.overlay_token += "x"; return a; }, true},
      {"user id changed", [](BackupAuth a) { a.user_id += 1; return a; }, true},
      {"server address changed", [](BackupAuth a) { a.server_url += "/base"; return a; }, true},
      {"username removed", [](BackupAuth a) { a.username.reset(); return a; }, true},
      {"username changed", [](BackupAuth a) { a.username = "Streamer"; return a; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    auto server = gated_server(gate, [](ScriptConnection& conn) { conn.send_text("hello"); });
    const BackupAuth auth = account(server.port());
    auto session = start(auth, no_quiet_periods());
    ASSERT_EQ(gate->connected.get_future().wait_for(5s), std::future_status::ready);
    set_account(c.change(auth));
    gate->go.set_value();

    auto outcome = finish(session);
    ASSERT_TRUE(outcome) << outcome.error();
    if (c.ends_without_job) EXPECT_EQ(outcome->job, std::nullopt);
    else EXPECT_EQ(outcome->job, (DesktopBackupJob{"J9", std::nullopt, std::nullopt}));
  }
}

TEST_F(BackupSession, AnAbsentUsernameGivenLaterEndsTheSession) {
  auto gate = std::make_shared<Gate>();
  auto server = gated_server(gate, [](ScriptConnection& conn) { conn.send_text("hello"); });
  BackupAuth auth = account(server.port());
  auth.username.reset();
  auto session = start(auth, no_quiet_periods());
  ASSERT_EQ(gate->connected.get_future().wait_for(5s), std::future_status::ready);
  BackupAuth with_name = auth;
  with_name.username = "streamer";
  set_account(with_name);
  gate->go.set_value();

  auto outcome = finish(session);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->job, std::nullopt);
}

TEST_F(BackupSession, EveryKindOfFrameIsFollowedByTheAccountComparison) {
  struct Case {
    const char* name;
    FrameSender frame;
  };
  const Case cases[] = {
      {"state message", [](ScriptConnection& c) { c.send_text(state_message("")); }},
      {"other text", [](ScriptConnection& c) { c.send_text(R"({"type":"webcast_mate_state "})"); }},
      {"binary", [](ScriptConnection& c) { c.send_binary(kOpenJobMessage); }},
      {"ping", [](ScriptConnection& c) { c.send_ping("p"); }},
      {"pong", [](ScriptConnection& c) { c.send_pong("p"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_account(std::nullopt);
    run_task(update_backup_status(state_, [](WebcastBackupStatus& s) { s = WebcastBackupStatus{}; }));
    auto gate = std::make_shared<Gate>();
    auto server = gated_server(gate, c.frame);
    auto session = start(account(server.port()), no_quiet_periods());
    ASSERT_EQ(gate->connected.get_future().wait_for(5s), std::future_status::ready);
    set_account(std::nullopt);
    gate->go.set_value();

    auto outcome = finish(session);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->job, std::nullopt);
    // Only a state message writes the status, before the comparison ends the session.
    WebcastBackupStatus s = status();
    if (std::string(c.name) == "state message") {
      EXPECT_TRUE(s.enabled);
      EXPECT_EQ(s.username, "streamer");
      EXPECT_EQ(s.last_message, "Desktop app dang online va cho lenh backup tu server.");
    } else {
      EXPECT_EQ(s, WebcastBackupStatus{});
    }
  }
}

TEST_F(BackupSession, AnOpenJobEndsTheSessionEvenAfterTheAccountWasCleared) {
  auto gate = std::make_shared<Gate>();
  auto server = gated_server(gate, [](ScriptConnection&) {});
  auto session = start(account(server.port()), no_quiet_periods());
  ASSERT_EQ(gate->connected.get_future().wait_for(5s), std::future_status::ready);
  set_account(std::nullopt);
  gate->go.set_value();

  auto outcome = finish(session);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->job, (DesktopBackupJob{"J9", std::nullopt, std::nullopt}));
}

// Answers the opening handshake with `reply` (a whole HTTP response).
ScriptServer refusing_server(std::string reply) {
  return ScriptServer(
      [reply](ScriptConnection& conn) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code ec;
        http::read(conn.stream().next_layer(), buffer, request, ec);
        asio::write(conn.stream().next_layer(), asio::buffer(reply), ec);
      },
      /*accept_websocket=*/false);
}

TEST_F(BackupSession, ARefusedHandshakeEndsWithTheStatusAndItsStandardReason) {
  struct Case {
    const char* status_line;
    const char* expected;
  };
  const Case cases[] = {
      {"401 Go Away", "Ket noi backup WS that bai: HTTP error: 401 Unauthorized"},
      {"403 Forbidden", "Ket noi backup WS that bai: HTTP error: 403 Forbidden"},
      {"200 OK", "Ket noi backup WS that bai: HTTP error: 200 OK"},
      {"599 Whatever", "Ket noi backup WS that bai: HTTP error: 599 <unknown status code>"},
      {"555 Whatever", "Ket noi backup WS that bai: HTTP error: 555 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    auto server = refusing_server(std::string("HTTP/1.1 ") + c.status_line +
                                  "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
    auto outcome = run(account(server.port()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.expected);
  }
}

TEST_F(BackupSession, ConnectFailuresEndWithTheClientsText) {
  auto refused = run(account(closed_port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Ket noi backup WS that bai: IO error: Connection refused");

  // A server that takes the TCP connection and never answers the handshake.
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptServer silent([released](ScriptConnection&) { released.wait_for(10s); }, /*accept_websocket=*/false);
  BackupSocketTimings timings = no_quiet_periods();
  timings.connect = 200ms;
  auto timed_out = run(account(silent.port()), timings);
  release.set_value();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Ket noi backup WS that bai: IO error: connection timed out");

  auto bad_scheme = run(BackupAuth{"ftp://127.0.0.1:1", "t", 1, std::nullopt});
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error(), "serverUrl khong ho tro WebSocket voi scheme ftp.");
  EXPECT_EQ(status(), WebcastBackupStatus{});  // failures leave the status to the agent
}

TEST_F(BackupSession, TheServerEndingTheChannelEndsTheSession) {
  struct Case {
    const char* name;
    FrameSender end;
    const char* expected;  // the whole text, or its prefix when it ends in ": "
  };
  const Case cases[] = {
      {"close frame", [](ScriptConnection& c) { c.send_close(1000, "bye"); }, "Kenh backup tu server da dong."},
      {"empty close frame", [](ScriptConnection& c) { c.send_empty_close(); }, "Kenh backup tu server da dong."},
      {"end of stream", [](ScriptConnection& c) { c.drop(); }, "Kenh backup tu server da dong."},
      {"reserved opcode",
       [](ScriptConnection& c) {
         boost::system::error_code ec;
         asio::write(c.stream().next_layer(), asio::buffer(std::string("\x83\x00", 2)), ec);
         c.read_until_closed();
       },
       "Kenh backup WS loi: "},
      {"text that is not UTF-8",
       [](ScriptConnection& c) {
         boost::system::error_code ec;
         asio::write(c.stream().next_layer(), asio::buffer(std::string("\x81\x02\xc3\x28", 4)), ec);
         c.read_until_closed();
       },
       "Kenh backup WS loi: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([end = c.end](ScriptConnection& conn) {
      conn.send_text(state_message(""));
      end(conn);
    });
    auto outcome = run(account(server.port()));
    ASSERT_FALSE(outcome);
    const std::string expected = c.expected;
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(outcome.error().starts_with(expected)) << outcome.error();
      EXPECT_GT(outcome.error().size(), expected.size());
    } else {
      EXPECT_EQ(outcome.error(), expected);
    }
  }
}

TEST_F(BackupSession, TheServerEndingTheChannelWhileKeepingItsTcpEndsTheSessionAtOnce) {
  struct Case {
    const char* name;
    std::string frame;  // raw bytes, sent below the WebSocket layer
    const char* expected;
  };
  const Case cases[] = {
      {"close frame", std::string("\x88\x05\x03\xe8" "bye", 7), "Kenh backup tu server da dong."},
      {"empty close frame", std::string("\x88\x00", 2), "Kenh backup tu server da dong."},
      {"reserved opcode", std::string("\x83\x00", 2),
       "Kenh backup WS loi: The WebSocket frame contained an illegal opcode"},
      {"text that is not UTF-8", "\x81\x02\xc3\x28",
       "Kenh backup WS loi: The WebSocket frame payload was not valid utf8"},
      {"masked frame", std::string("\x81\x82\x01\x02\x03\x04\x7a\x71", 8),
       "Kenh backup WS loi: The WebSocket frame was masked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> client_sent;
    ScriptServer server([&client_sent, frame = c.frame](ScriptConnection& conn) {
      conn.send_text(state_message(""));
      conn.send_raw(frame);
      client_sent.set_value(conn.hold_until_client_ends());
    });
    BackupSocketTimings timings;  // the real read deadline: the session must not wait for it
    timings.connect = 5s;
    auto session = start(account(server.port()), timings);
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready) << "the session waited for the server's TCP end";
    auto outcome = session.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), std::string(c.expected));
    EXPECT_TRUE(status().online);  // the state message came first
    auto sent = client_sent.get_future();
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << "the client kept the TCP connection";
    if (std::string_view(c.expected) == "Kenh backup tu server da dong.") {
      EXPECT_EQ(sent.get(), "") << "no close frame of its own";
    }
  }
}

// Reads the client's frames below Beast, so no ping is answered; `on_ping(n)` runs at the n-th.
struct PingLog {
  std::mutex mutex;
  std::vector<ClientFrame> frames;
  int pings() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& f : frames) n += f.opcode == kPingOpcode;
    return n;
  }
};

ScriptServer raw_reading_server(std::shared_ptr<PingLog> log, std::function<void(ScriptConnection&, int)> on_ping) {
  return ScriptServer([log, on_ping](ScriptConnection& conn) {
    int pings = 0;
    while (auto frame = read_client_frame(conn)) {
      {
        std::lock_guard lock(log->mutex);
        log->frames.push_back(*frame);
      }
      if (frame->opcode == kPingOpcode) on_ping(conn, ++pings);
    }
  });
}

TEST_F(BackupSession, ASilentChannelIsPingedTwiceThenGivenUp) {
  auto log = std::make_shared<PingLog>();
  auto server = raw_reading_server(log, [](ScriptConnection&, int) {});

  auto outcome = run(account(server.port()), short_quiet_periods());

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Kenh backup WS im qua lau, se thu ket noi lai.");
  ASSERT_EQ(log->frames.size(), 2u);  // two empty pings and no close frame
  for (const auto& f : log->frames) {
    EXPECT_EQ(f.opcode, kPingOpcode);
    EXPECT_EQ(f.payload, "");
  }
  // The keep-alive update touches only online, lastError and lastMessage.
  WebcastBackupStatus expected;
  expected.online = true;
  expected.last_message = "Desktop app dang online va dang giu ket noi backup voi server.";
  EXPECT_EQ(status(), expected);
}

TEST_F(BackupSession, AKeepAlivePingClearsAnEarlierError) {
  auto log = std::make_shared<PingLog>();
  auto server = raw_reading_server(log, [](ScriptConnection&, int) {});
  run_task(update_backup_status(state_, [](WebcastBackupStatus& s) {
    s.online = false;
    s.last_error = "Kenh backup tu server da dong.";
    s.last_poll_at = 5;
  }));
  auto outcome = run(account(server.port()), short_quiet_periods());
  ASSERT_FALSE(outcome);
  WebcastBackupStatus s = status();
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.last_poll_at, 5u);
}

TEST_F(BackupSession, TextPingAndPongResetTheSilentPeriodsButBinaryFramesDoNot) {
  struct Case {
    const char* name;
    FrameSender frame;
    bool resets;
  };
  const Case cases[] = {
      {"pong", [](ScriptConnection& c) { c.send_pong(""); }, true},
      {"ping", [](ScriptConnection& c) { c.send_ping("hb"); }, true},
      {"text that is no state message", [](ScriptConnection& c) { c.send_text("{}"); }, true},
      {"binary", [](ScriptConnection& c) { c.send_binary(kOpenJobMessage); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<PingLog>();
    // After each of the first two pings comes the frame; at the fourth ping, a job.
    auto server = raw_reading_server(log, [frame = c.frame](ScriptConnection& conn, int n) {
      if (n <= 2) frame(conn);
      if (n == 4) conn.send_text(kOpenJobMessage);
    });

    auto outcome = run(account(server.port()), short_quiet_periods());

    if (c.resets) {
      EXPECT_EQ(outcome, (BackupSocketOutcome{DesktopBackupJob{"J9", std::nullopt, std::nullopt}}));
      EXPECT_EQ(log->pings(), 4);
    } else {
      EXPECT_EQ(outcome, fail("Kenh backup WS im qua lau, se thu ket noi lai."));
      EXPECT_EQ(log->pings(), 2);
    }
  }
}

TEST_F(BackupSession, AServerPingIsAnsweredWithItsPayload) {
  auto log = std::make_shared<PingLog>();
  // The job goes out only once the pong is in: the session ends at the job, and a pong still
  // queued behind it would be lost with the connection.
  ScriptServer server([log](ScriptConnection& conn) {
    while (auto frame = read_client_frame(conn)) {
      {
        std::lock_guard lock(log->mutex);
        log->frames.push_back(*frame);
      }
      if (frame->opcode == kPingOpcode) conn.send_ping("heartbeat-7");
      if (frame->opcode == kPongOpcode) conn.send_text(kOpenJobMessage);
    }
  });

  auto outcome = run(account(server.port()), short_quiet_periods());

  ASSERT_TRUE(outcome) << outcome.error();
  std::lock_guard lock(log->mutex);
  ASSERT_GE(log->frames.size(), 2u);
  EXPECT_EQ(log->frames[0].opcode, kPingOpcode);
  // On a slow machine another keep-alive ping may come before the pong.
  auto pong = std::find_if(log->frames.begin(), log->frames.end(), [](const auto& f) { return f.opcode == kPongOpcode; });
  ASSERT_NE(pong, log->frames.end());
  EXPECT_EQ(pong->payload, "heartbeat-7");
}

TEST_F(BackupSession, AServerThatAnswersPingsKeepsTheSessionOpen) {
  // Beast on the server side answers each keep-alive ping while it reads.
  auto pings = std::make_shared<std::atomic<int>>(0);
  ScriptServer server([pings](ScriptConnection& conn) {
    conn.stream().control_callback([pings, &conn](beast::websocket::frame_type kind, beast::string_view) {
      if (kind != beast::websocket::frame_type::ping) return;
      if (++*pings == 5) {
        // Written below the reading Beast stream: a job once five silent periods have passed.
        std::string frame = "\x81" + std::string(1, static_cast<char>(kOpenJobMessage.size())) + kOpenJobMessage;
        boost::system::error_code ec;
        asio::write(conn.stream().next_layer(), asio::buffer(frame), ec);
      }
    });
    conn.read_until_closed();
  });

  auto outcome = run(account(server.port()), short_quiet_periods());

  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->job, (DesktopBackupJob{"J9", std::nullopt, std::nullopt}));
  EXPECT_EQ(pings->load(), 5);
}

}  // namespace
}  // namespace lumo::backup
