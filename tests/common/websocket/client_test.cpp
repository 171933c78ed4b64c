/*
 * Exercises lumo::ws::Client against a ScriptServer, whose script plays the server side of each
 * connection. The test drives the client through run_task and waits on promises for what the
 * server saw. The connect tests cover a refused port, a server that never answers and a declined
 * upgrade. The rest cover message kinds, ping answers and idle time, and how a peer ends. They
 * also cover held connections that must end on the peer's frame rather than a deadline, close and
 * drop, stuck writes, and the same endings over TLS through HttpsRelay. Blocking scripts wait on a
 * future that the test releases before its assertions, so each script returns whatever the result.
 */
#include "common/websocket/client.hpp"

#include "support/https_relay.hpp"
#include "support/ws_script_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <future>

namespace lumo::ws {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::ScriptConnection;
using testing::ScriptServer;

// A loopback endpoint with path "/". Its last field is false here; the TLS test sets it to true to
// reach the relay.
Endpoint local(std::uint16_t port) { return Endpoint{"127.0.0.1", port, "/", false}; }

// Binds an ephemeral port and lets the acceptor close on return, leaving a port with no listener.
// This assumes nothing else takes the port before the test connects.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

// Connects with a 5 s deadline and reports the client's error text through EXPECT when connecting
// fails.
Client connect_ok(std::uint16_t port) {
  auto c = run_task(Client::connect(local(port), 5s));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
  return std::move(*c);
}

// A port with no listener must give kind failed, not timeout, and carry the system's refusal text.
TEST(WsClientConnect, RefusedPortFails) {
  auto c = run_task(Client::connect(local(closed_port()), 5s));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ConnectError::Kind::failed);
  EXPECT_EQ(c.error().text, "Connection refused");
}

// With accept_websocket false, the script accepts the TCP connection but never answers the
// upgrade. Only the 300 ms deadline can end the connect.
TEST(WsClientConnect, SilentServerTimesOut) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptServer server([released](ScriptConnection&) { released.wait_for(10s); }, /*accept_websocket=*/false);
  auto c = run_task(Client::connect(local(server.port()), 300ms));
  release.set_value();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ConnectError::Kind::timeout);
}

// Reads the upgrade request as plain HTTP from the layer below the WebSocket stream. It answers
// 401 with a body whose six bytes match its Content-Length.
TEST(WsClientConnect, DeclinedHandshakeGivesTheResponse) {
  ScriptServer server(
      [](ScriptConnection& conn) {
        boost::beast::flat_buffer buf;
        boost::beast::http::request<boost::beast::http::string_body> req;
        boost::system::error_code ec;
        boost::beast::http::read(conn.stream().next_layer(), buf, req, ec);
        std::string reply = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\nConnection: close\r\n\r\nno way";
        boost::asio::write(conn.stream().next_layer(), boost::asio::buffer(reply), ec);
      },
      false);
  auto c = run_task(Client::connect(local(server.port()), 5s));
  ASSERT_FALSE(c);
  // A declined handshake carries the response's status, reason phrase and body.
  EXPECT_EQ(c.error().kind, ConnectError::Kind::declined);
  EXPECT_EQ(c.error().http_status, 401u);
  EXPECT_EQ(c.error().http_reason, "Unauthorized");
  EXPECT_EQ(c.error().http_body, "no way");
}

// A text frame with non-ASCII UTF-8 and a binary frame holding a NUL byte must arrive whole, each
// flagged with its kind.
TEST(WsClient, TextAndBinaryMessagesArriveWithTheirKind) {
  ScriptServer server([](ScriptConnection& conn) {
    conn.send_text("héllo");
    conn.send_binary(std::string("\x00\xff", 2));
    // Blocking in read keeps the script, and with it the connection, alive while the client reads
    // both messages.
    conn.read();
  });
  auto c = connect_ok(server.port());
  auto m1 = run_task(c.read(5s));
  ASSERT_TRUE(m1);
  EXPECT_FALSE(m1->binary);
  EXPECT_EQ(m1->data, "héllo");
  auto m2 = run_task(c.read(5s));
  ASSERT_TRUE(m2);
  EXPECT_TRUE(m2->binary);
  EXPECT_EQ(m2->data, std::string("\x00\xff", 2));
}

// The read's 1 s limit acts as an idle time. Six pings 300 ms apart take about 1.8 s before the
// text arrives, so the read succeeds only if each ping resets it.
TEST(WsClient, PingsAreAnsweredWithTheirPayloadAndRestartTheIdleTime) {
  std::promise<std::vector<std::string>> pongs;
  ScriptServer server([&pongs](ScriptConnection& conn) {
    // Six pings 300 ms apart outlast the 1 s idle time only if each one restarts it.
    for (int i = 0; i < 6; ++i) {
      // Each payload holds a NUL byte, so the pong must echo raw bytes rather than a C string. The
      // sixth payload is "p", NUL, "5".
      conn.send_ping(std::string("p\x00", 2) + std::to_string(i));
      std::this_thread::sleep_for(300ms);
    }
    conn.send_text("data");
    conn.read();  // sees the pongs on the way to the client's message
    pongs.set_value(conn.pongs());
  });
  auto c = connect_ok(server.port());
  std::vector<ControlKind> seen;
  // The callback is told of each control frame as it arrives, so the six pings must give six
  // calls.
  auto m = run_task(c.read(1s, [&seen](ControlKind k, std::string_view) { seen.push_back(k); }));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->data, "data");
  EXPECT_EQ(seen.size(), 6u);
  // The script's read is waiting for a client message; only after this one arrives does it hand
  // over the pongs.
  ASSERT_TRUE(run_task(c.write_text("bye", 5s)));
  auto got = pongs.get_future().get();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5], std::string("p\x00", 2) + "5");
}

// A server that never sends makes a read with a 200 ms deadline end as timeout.
TEST(WsClient, SilenceEndsTheReadWithTimeout) {
  ScriptServer server([](ScriptConnection& conn) { conn.read(); });
  auto c = connect_ok(server.port());
  auto m = run_task(c.read(200ms));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ReadError::Kind::timeout);
}

// One way a peer ends, with the read error the client must report. code and reason apply only to
// kind closed. code stays empty for a close frame without payload and for a plain TCP end.
struct PeerEnd {
  const char* name;
  std::function<void(ScriptConnection&)> script;
  ReadError::Kind kind;
  std::optional<std::uint16_t> code;
  std::string reason;
};

class WsClientPeerEnd : public ::testing::TestWithParam<PeerEnd> {};

TEST_P(WsClientPeerEnd, ReadReportsHowThePeerEnded) {
  ScriptServer server(GetParam().script);
  auto c = connect_ok(server.port());
  auto m = run_task(c.read(5s));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, GetParam().kind) << m.error().text;
  // For kind closed, a close value must be present exactly when the case gives a code. An empty
  // close frame therefore yields none.
  if (GetParam().kind == ReadError::Kind::closed) {
    EXPECT_EQ(m.error().close.has_value(), GetParam().code.has_value());
    if (GetParam().code && m.error().close) {
      EXPECT_EQ(m.error().close->code, *GetParam().code);
      EXPECT_EQ(m.error().close->reason, GetParam().reason);
    }
  }
}

// The last lambda turns each case's name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Ends, WsClientPeerEnd,
    ::testing::Values(
        PeerEnd{"CloseWithReason", [](ScriptConnection& c) { c.send_close(4009, "Authentication failed."); },
                ReadError::Kind::closed, 4009, "Authentication failed."},
        PeerEnd{"CloseWithCodeOnly", [](ScriptConnection& c) { c.send_close(1000, ""); }, ReadError::Kind::closed,
                1000, ""},
        PeerEnd{"EmptyClose", [](ScriptConnection& c) { c.send_empty_close(); }, ReadError::Kind::closed,
                std::nullopt, ""},
        PeerEnd{"TcpEnd", [](ScriptConnection& c) { c.drop(); }, ReadError::Kind::ended, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that keeps its TCP connection open after a close frame or an invalid frame: the read
// ends on what the peer said, long before its idle time, and the client ends the connection.
struct HeldEnd {
  const char* name;
  std::function<void(ScriptConnection&)> send;
  ReadError::Kind kind;
  std::optional<std::uint16_t> code;  // closed: the frame's code
  std::string text;                   // closed: the reason; failed: the client's text
  int pongs = 0;                      // closed: the pongs that the client sent before it
};

// The opcodes of the masked frames that a client sent, one character each.
std::string opcodes_of_client_frames(const std::string& bytes) {
  // Walks the client's bytes frame by frame. The opcode is the low four bits of the first byte and
  // the length is the low seven bits of the second. A length of 126 means a 16-bit big-endian
  // length follows. Each client frame carries a 4-byte mask key before its payload.
  std::string opcodes;
  // Stops once fewer than two bytes remain, so a partial trailing header adds no opcode.
  for (std::size_t at = 0; at + 2 <= bytes.size();) {
    opcodes.push_back(static_cast<char>(bytes[at] & 0x0f));
    std::size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
      length = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
      header = 4;
    }
    // An empty masked pong moves at by 2 + 4 + 0 = 6. A frame with the 126 marker and 300 payload
    // bytes moves it by 4 + 4 + 300 = 308.
    at += header + 4 + length;  // no client frame here is longer than 65,535 bytes
  }
  return opcodes;
}

class WsClientPeerKeepsTcp : public ::testing::TestWithParam<HeldEnd> {};

// Each script sends its frames, then keeps TCP open until the client ends it. The 8 s read must
// end in under 4 s, on what the peer sent.
TEST_P(WsClientPeerKeepsTcp, ReadEndsOnThePeersWordNotOnTheDeadline) {
  std::promise<std::string> client_sent;
  ScriptServer server([&client_sent, send = GetParam().send](ScriptConnection& conn) {
    send(conn);
    // Returns every byte the client sent, but only once the client has ended the TCP connection.
    client_sent.set_value(conn.hold_until_client_ends());
  });
  auto c = connect_ok(server.port());
  const auto start = std::chrono::steady_clock::now();
  auto m = run_task(c.read(8s));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m);
  // Half the deadline leaves room for slow machines while still telling an early end from a wait
  // for the deadline.
  EXPECT_LT(took, 4s) << "the read waited for the deadline";
  EXPECT_EQ(m.error().kind, GetParam().kind) << m.error().text;
  if (GetParam().kind == ReadError::Kind::closed) {
    ASSERT_EQ(m.error().close.has_value(), GetParam().code.has_value());
    if (m.error().close) {
      EXPECT_EQ(m.error().close->code, *GetParam().code);
      EXPECT_EQ(m.error().close->reason, GetParam().text);
    }
  } else {
    EXPECT_EQ(m.error().text, GetParam().text);
  }
  // The peer never ends the connection, so after either kind of ending the client must have ended
  // it itself.
  EXPECT_FALSE(c.is_open());
  // The client ended the TCP connection itself; after a close frame it sent nothing back.
  auto sent = client_sent.get_future();
  // The bytes come only after the client's TCP end, so a missing end shows up as a 10 s wait here
  // instead of a hang.
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  if (GetParam().kind == ReadError::Kind::closed) {
    // The client must have sent exactly `pongs` frames, all with opcode 0x0a, and nothing else.
    EXPECT_EQ(opcodes_of_client_frames(sent.get()), std::string(GetParam().pongs, '\x0a'));
  }
}

// Captures a copy of the bytes, which the script sends in one piece.
auto raw(std::string bytes) {
  return [bytes](ScriptConnection& c) { c.send_raw(bytes); };
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WsClientPeerKeepsTcp,
    ::testing::Values(
        HeldEnd{"CloseWithReason", [](ScriptConnection& c) { c.send_close_keeping_tcp(4009, "Authentication failed."); },
                ReadError::Kind::closed, 4009, "Authentication failed."},
        HeldEnd{"EmptyClose", raw(std::string("\x88\x00", 2)), ReadError::Kind::closed, std::nullopt, ""},
        HeldEnd{"TextNotUtf8", raw("\x81\x02\xc3\x28"), ReadError::Kind::failed, std::nullopt,
                "The WebSocket frame payload was not valid utf8"},
        HeldEnd{"MaskedFrame", raw(std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8)), ReadError::Kind::failed,
                std::nullopt, "The WebSocket frame was masked"},
        HeldEnd{"ReservedBit", raw("\xc1\x01x"), ReadError::Kind::failed, std::nullopt,
                "The WebSocket frame contained illegal reserved bits"},
        HeldEnd{"ReservedOpcode", raw(std::string("\x83\x00", 2)), ReadError::Kind::failed, std::nullopt,
                "The WebSocket frame contained an illegal opcode"},
        HeldEnd{"BadCloseCode", raw(std::string("\x88\x02\x03\xed", 4)), ReadError::Kind::failed, std::nullopt,
                "The WebSocket close frame reason code was invalid"},
        HeldEnd{"CloseSplitAcrossSegments",
                [](ScriptConnection& c) {
                  // With Nagle's algorithm off, each one-byte send below can leave as its own
                  // segment. The client must then build the close frame from several reads.
                  const int on = 1;
                  ::setsockopt(c.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                  for (const char* piece : {"\x88", "\x05", "\x0f", "\xa1", "b", "y", "e"}) c.send_raw(piece);
                },
                ReadError::Kind::closed, 4001, "bye"},
        HeldEnd{"CloseInsideFragmentedMessageAfterPing",
                raw(std::string("\x01\x01" "a" "\x89\x01p" "\x00\x01" "b" "\x88\x02\x03\xe8", 13)),
                ReadError::Kind::closed, 1000, "", 1},
        HeldEnd{"CloseAfterManyPings",
                [](ScriptConnection& c) {
                  // Two thousand pings sent in one write before the close frame. The client must
                  // answer every one before it reports the close, which the case checks as 2000
                  // pongs.
                  std::string pings;
                  for (int i = 0; i < 2000; ++i) pings += std::string("\x89\x00", 2);
                  c.send_raw(pings + std::string("\x88\x02\x03\xe8", 4));
                },
                ReadError::Kind::closed, 1000, "", 2000},
        HeldEnd{"FragmentedPing", raw(std::string("\x09\x00", 2)), ReadError::Kind::failed, std::nullopt, "The WebSocket control frame was fragmented"},
        HeldEnd{"PingOver125Bytes", raw(std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p')),
                ReadError::Kind::failed, std::nullopt, "The WebSocket control frame size was invalid"},
        HeldEnd{"CloseWithOneByte", raw(std::string("\x88\x01\x03", 3)), ReadError::Kind::failed, std::nullopt, "The WebSocket close frame payload size was invalid"},
        HeldEnd{"CloseReasonNotUtf8", raw(std::string("\x88\x04\x03\xe8\xc3\x28", 6)), ReadError::Kind::failed,
                std::nullopt, "The WebSocket close frame payload was not valid utf8"},
        HeldEnd{"ContinuationFirst", raw(std::string("\x80\x01" "a", 3)), ReadError::Kind::failed, std::nullopt, "The WebSocket continuation frame was unexpected"},
        HeldEnd{"TextInsideFragmentedMessage", raw(std::string("\x01\x01" "a" "\x81\x01" "b", 6)),
                ReadError::Kind::failed, std::nullopt, "The WebSocket data frame was unexpected"}),
    [](const auto& info) { return std::string(info.param.name); });

// The script reads until the connection closes, then reports whether a close frame came and with
// which code and reason.
TEST(WsClient, CloseSendsOneCloseFrameAndEndsTheConnection) {
  struct Seen {
    bool frame;
    int code;
    std::string reason;
  };
  std::promise<Seen> seen;
  ScriptServer server([&seen](ScriptConnection& conn) {
    bool frame = conn.read_until_closed();
    seen.set_value({frame, static_cast<int>(conn.close_reason().code), std::string(conn.close_reason().reason.data(), conn.close_reason().reason.size())});
  });
  auto c = connect_ok(server.port());
  EXPECT_TRUE(run_task(c.close(CloseFrame{1000, "bye"})));
  auto s = seen.get_future().get();
  EXPECT_TRUE(s.frame);
  EXPECT_EQ(s.code, 1000);
  EXPECT_EQ(s.reason, "bye");
  EXPECT_FALSE(c.is_open());
}

// close with no frame contents still sends a close frame. The frame has no payload, so the server
// side sees close_code::none.
TEST(WsClient, EmptyCloseFrameHasNoCode) {
  std::promise<std::pair<bool, int>> seen;
  ScriptServer server([&seen](ScriptConnection& conn) {
    bool frame = conn.read_until_closed();
    seen.set_value({frame, static_cast<int>(conn.close_reason().code)});
  });
  auto c = connect_ok(server.port());
  EXPECT_TRUE(run_task(c.close(std::nullopt)));
  auto s = seen.get_future().get();
  EXPECT_TRUE(s.first);
  EXPECT_EQ(s.second, static_cast<int>(boost::beast::websocket::close_code::none));
}

// drop ends TCP without a close frame, so the script's read_until_closed returns false.
TEST(WsClient, DropClosesWithoutCloseFrame) {
  std::promise<bool> frame;
  ScriptServer server([&frame](ScriptConnection& conn) { frame.set_value(conn.read_until_closed()); });
  auto c = connect_ok(server.port());
  c.drop();
  EXPECT_FALSE(frame.get_future().get());
}

// A 64 MiB message (64 << 20 = 67,108,864 bytes) to a peer that never reads fills the socket
// buffers. Only the 300 ms deadline can end the write.
TEST(WsClient, WriteThatCannotBeFlushedTimesOut) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptServer server([released](ScriptConnection&) { released.wait_for(20s); });  // never reads
  auto c = connect_ok(server.port());
  auto w = run_task(c.write_text(std::string(64 << 20, 'x'), 300ms));
  release.set_value();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, WriteError::Kind::timeout);
}

// A close frame that arrives while a write is stuck (the peer reads nothing) ends both: the read
// with the close, the write with an error, neither waiting for its deadline.
TEST(WsClient, CloseDuringAPendingWriteEndsTheWriteToo) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptServer server([released](ScriptConnection& conn) {
    // MSG_PEEK sees the write's first byte without consuming it. Any result other than 1 ends the
    // script without sending the close.
    char byte;
    // The write has begun once its first bytes are here.
    if (::recv(conn.native_handle(), &byte, 1, MSG_PEEK) != 1) return;
    conn.send_close_keeping_tcp(4002, "going");
    released.wait_for(60s);
  });
  auto c = connect_ok(server.port());
  // Both operations are spawned on the client's own executor so they interleave on one connection.
  // use_future lets the test thread wait for each result.
  auto strand = c.executor();
  auto write = boost::asio::co_spawn(strand, c.write_text(std::string(64 << 20, 'x'), 60s), boost::asio::use_future);
  auto read = boost::asio::co_spawn(strand, c.read(60s), boost::asio::use_future);
  // The read is awaited first. The write, stuck on 64 MiB the peer never reads, must then have
  // ended as failed long before its 60 s deadline.
  auto m = read.get();
  auto w = write.get();
  release.set_value();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ReadError::Kind::closed) << m.error().text;
  ASSERT_TRUE(m.error().close);
  EXPECT_EQ(m.error().close->reason, "going");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, WriteError::Kind::failed) << w.error().text;
  EXPECT_FALSE(c.is_open());
}

// Over TLS, where the peer that keeps its connection sends no close_notify either: a close frame
// or a protocol violation still ends the read at once.
TEST(WsClient, OverTlsTheReadEndsOnThePeersWordToo) {
  // The test authority is named in SSL_CERT_FILE so OpenSSL's default verification paths can find
  // it. The variable is unset after the cases.
  lumo::test::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  ::setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
  struct Case {
    const char* name;
    std::string bytes;
    ReadError::Kind kind;
    std::string text;  // closed: the reason; failed: the client's text
  };
  const Case cases[] = {
      {"close frame", std::string("\x88\x05\x0f\xa1" "bye", 7), ReadError::Kind::closed, "bye"},
      {"masked frame", std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8), ReadError::Kind::failed,
       "The WebSocket frame was masked"},
  };
  // Each case gets its own script server and an HttpsRelay that serves TLS on its own port, in
  // front of that server's port.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    auto released = release.get_future().share();
    ScriptServer server([&c, released](ScriptConnection& conn) {
      conn.send_raw(c.bytes);
      released.wait_for(60s);  // the TCP connection, and so the TLS session, stays open
    });
    lumo::test::HttpsRelay relay(certs, server.port());
    // The endpoint's last field is true, so the client connects to the relay over TLS.
    auto connected = run_task(Client::connect(Endpoint{"127.0.0.1", relay.port(), "/", true}, 10s));
    ASSERT_TRUE(connected) << connected.error().text;
    auto m = run_task(connected->read(60s));
    release.set_value();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind) << m.error().text;
    if (c.kind == ReadError::Kind::closed) {
      ASSERT_TRUE(m.error().close);
      EXPECT_EQ(m.error().close->reason, c.text);
    } else {
      EXPECT_EQ(m.error().text, c.text);
    }
    EXPECT_FALSE(connected->is_open());
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace lumo::ws
