/*
 * Drives obs_read_message and obs_send_json against a scripted WebSocket server and pins, for each
 * kind of frame the peer can send, either the exact value read or the exact error text. Each test
 * opens a raw ObsSession to the server's port with no Hello or Identify, runs one coroutine to
 * completion with run_task, and checks the result. The server script runs on its own thread and
 * usually ends in a read, which keeps the connection up until the client is done. A second
 * parameterised set writes frames below the WebSocket layer while the peer keeps its TCP open.
 * This set shows that the read ends on the frame itself rather than on the deadline.
 */
#include "obs/channel.hpp"

#include "fake_obs.hpp"

#include <gtest/gtest.h>

#include <future>

namespace lumo::obs {
namespace {

using namespace std::chrono_literals;
using testing::closed_port;
using testing::run_task;
using testing::ScriptConnection;
using testing::ScriptServer;

// Short limits, so the Silence case and the send-timeout test fail within a fraction of a second
// instead of waiting out the default deadlines.
ObsTimings quick_reads() {
  ObsTimings t;
  t.read = 300ms;
  t.send = 500ms;
  return t;
}

// Plain ws to path "/" with a 5 s connect limit. EXPECT is used because gtest's ASSERT macros only
// work in functions that return void.
ObsSession open_raw(std::uint16_t port, ObsTimings timings = {}) {
  auto c = run_task(ws::Client::connect(ws::Endpoint{"127.0.0.1", port, "/", false}, 5s));
  EXPECT_TRUE(c.has_value());
  return ObsSession{std::move(*c), timings};
}

// value set means success is expected; otherwise error is matched whole, or only as a prefix when
// error_is_prefix is true.
struct ReadCase {
  const char* name;
  std::function<void(ScriptConnection&)> script;
  std::optional<Json> value;      // expected message
  std::string error;              // else the exact error text...
  bool error_is_prefix = false;   // ...or its fixed beginning
};

class ObsReadMessage : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ObsReadMessage, GivesTheMessageOrTheErrorText) {
  const auto& c = GetParam();
  ScriptServer server([&c](ScriptConnection& conn) {
    c.script(conn);
    conn.read();  // hold the connection until the client is done
  });
  auto session = open_raw(server.port(), quick_reads());
  auto got = run_task(obs_read_message(session));
  if (c.value) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.value);
    // The dump() comparison also pins the text form, such as member order and how numbers are
    // written.
    EXPECT_EQ(got->dump(), c.value->dump());
  } else {
    ASSERT_FALSE(got) << got->dump();
    if (c.error_is_prefix) {
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
      EXPECT_GT(got.error().size(), c.error.size()) << "the reader's description follows";
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// The string is captured by value, so the script still holds it when the server thread runs it
// later.
auto text(std::string s) {
  return [s](ScriptConnection& c) { c.send_text(s); };
}
auto binary(std::string s) {
  return [s](ScriptConnection& c) { c.send_binary(s); };
}

// The JSON reader's own description of why `s` is not JSON.
std::string reader_error(const std::string& s) {
  try {
    Json parsed = Json::parse(s);
    (void)parsed;
  } catch (const Json::exception& e) {
    // what() is returned as is, so an expected error is the prefix followed by the parser's own
    // wording, with nothing rewritten.
    return e.what();
  }
  // Reached only if the input parses after all; the expected text then cannot match any real
  // error.
  return "(parsed)";
}

// Builds 300 members whose keys count down, for example i = 0 gives
// "k299":["GetSceneItemTransform",{"n":0}], and then repeats "k5" as the last member. The expected
// value is Json::parse of the same text, so the reader must agree with a direct parse on size and
// on the repeated key.
std::string many_members() {
  std::string s = "{";
  for (int i = 0; i < 300; ++i) s += "\"k" + std::to_string(299 - i) + "\":[\"GetSceneItemTransform\",{\"n\":" + std::to_string(i) + "}],";
  s += "\"k5\":\"again\"}";
  return s;
}

// Success cases expect exactly what Json::parse gives for the same text, so the reader adds no
// changes. Failure prefixes differ for text and binary frames. A close reports the peer's reason
// word for word, even when empty. Only a close without payload, a dropped stream and silence give
// fixed messages.
INSTANTIATE_TEST_SUITE_P(
    Frames, ObsReadMessage,
    ::testing::Values(
        ReadCase{"EmptyArray", text("[]"), Json::array(), ""},
        ReadCase{"Null", text("null"), Json(nullptr), ""},
        ReadCase{"BareNumber", text("42"), Json(42), ""},
        ReadCase{"ObjectKeepsKeyOrder", text(R"({"z":1,"a":{"y":2,"b":3}})"),
                 Json::parse(R"({"z":1,"a":{"y":2,"b":3}})"), ""},
        ReadCase{"RepeatedKeyKeepsFirstPlaceAndLastValue", text(R"({"a":1,"b":2,"a":{"c":[1,2.5,-3,18446744073709551616,true,null,"s"]}})"),
                 Json::parse(R"({"a":1,"b":2,"a":{"c":[1,2.5,-3,18446744073709551616,true,null,"s"]}})"), ""},
        ReadCase{"IntegersAtTheLimitsAndBeyond",
                 text(R"([0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.5e2])"),
                 Json::parse(R"([0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.5e2])"),
                 ""},
        ReadCase{"EscapesAndNonAscii", text(R"({"a\u00e9":"x\ny\"","b":"é"})"),
                 Json::parse(R"({"a\u00e9":"x\ny\"","b":"é"})"), ""},
        ReadCase{"ManyMembersAndNesting", text(many_members()), Json::parse(many_members()), ""},
        ReadCase{"EmptyText", text(""), std::nullopt, "OBS trả về JSON lỗi: ", true},
        ReadCase{"ErrorIsTheReadersText", text(R"({"a":[1,}])"), std::nullopt,
                 "OBS trả về JSON lỗi: " + reader_error(R"({"a":[1,}])")},
        ReadCase{"NumberOverflowIsTheReadersText", text("[1e400]"), std::nullopt,
                 "OBS trả về JSON lỗi: " + reader_error("[1e400]")},
        ReadCase{"TrailingGarbageIsTheReadersText", text("[1] 2"), std::nullopt,
                 "OBS trả về JSON lỗi: " + reader_error("[1] 2")},
        ReadCase{"BinaryErrorIsTheReadersText", binary("{\"a\" 1}"), std::nullopt,
                 "OBS binary JSON lỗi: " + reader_error("{\"a\" 1}")},
        ReadCase{"TrailingGarbage", text("{} x"), std::nullopt, "OBS trả về JSON lỗi: ", true},
        ReadCase{"TrailingWhiteSpaceIsFine", text("{\"op\":2} \n"), Json{{"op", 2}}, ""},
        ReadCase{"BinaryJson", binary(R"({"op":0,"d":{"x":"é"}})"), Json::parse(R"({"op":0,"d":{"x":"é"}})"), ""},
        ReadCase{"BinaryNotUtf8", binary("{\"a\":\"\xff\"}"), std::nullopt,
                 "OBS trả dữ liệu binary không hợp lệ UTF-8: ", true},
        ReadCase{"BinaryNotJson", binary("nope"), std::nullopt, "OBS binary JSON lỗi: ", true},
        ReadCase{"PingPongThenMessage",
                 [](ScriptConnection& c) {
                   // The ping and the pong are handled inside the same read, which carries on to
                   // the text frame that follows.
                   c.send_ping("x");
                   c.send_pong("y");
                   c.send_text("{\"op\":7}");
                 },
                 Json{{"op", 7}}, ""},
        ReadCase{"CloseWithReason", [](ScriptConnection& c) { c.send_close(4009, "Authentication failed."); },
                 std::nullopt, "Authentication failed."},
        ReadCase{"CloseWithEmptyReason", [](ScriptConnection& c) { c.send_close(4000, ""); }, std::nullopt, ""},
        ReadCase{"CloseWithoutPayload", [](ScriptConnection& c) { c.send_empty_close(); }, std::nullopt,
                 "OBS đóng kết nối"},
        ReadCase{"StreamEnd", [](ScriptConnection& c) { c.drop(); }, std::nullopt, "OBS đã đóng kết nối."},
        ReadCase{"Silence", [](ScriptConnection&) {}, std::nullopt, "Timeout đọc dữ liệu từ OBS."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObsReadMessageFrames, TextThatIsNotUtf8IsAReadError) {
  ScriptServer server([](ScriptConnection& conn) {
    // Written below Beast, which refuses to send invalid UTF-8 as text.
    std::string frame = "\x81\x02\xc3\x28";
    boost::asio::write(conn.stream().next_layer(), boost::asio::buffer(frame));
    conn.read();
  });
  auto session = open_raw(server.port(), quick_reads());
  auto got = run_task(obs_read_message(session));
  ASSERT_FALSE(got);
  // Only the prefix is pinned here; the held-TCP case TextNotUtf8 pins the whole text.
  EXPECT_TRUE(got.error().starts_with("Lỗi nhận dữ liệu OBS: ")) << got.error();
}

// OBS keeps its TCP connection open after the frame: the read ends on the frame at once, with the
// 8 s read deadline of a real session far away.
struct HeldCase {
  const char* name;
  std::string frame;  // raw bytes, sent below the WebSocket layer
  std::string error;
};

class ObsReadMessagePeerKeepsTcp : public ::testing::TestWithParam<HeldCase> {};

TEST_P(ObsReadMessagePeerKeepsTcp, EndsAtOnceWithThePeersWord) {
  // The frame is copied into the lambda because the script runs on the server thread after
  // GetParam's value is read.
  ScriptServer server([frame = GetParam().frame](ScriptConnection& conn) {
    conn.send_raw(frame);
    // The peer never ends TCP, so no end of stream can finish the read early; only the frame can.
    conn.hold_until_client_ends();
  });
  auto session = open_raw(server.port());
  // Default timings on purpose: the 4 s bound below is half the 8 s read deadline, so passing
  // shows that the frame itself ended the read.
  ASSERT_EQ(session.timings.read, 8s);
  const auto start = std::chrono::steady_clock::now();
  auto got = run_task(obs_read_message(session));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(got) << got->dump();
  EXPECT_EQ(got.error(), GetParam().error);
}

// Builds a one-byte header, a one-byte length of two plus the reason, the code high byte first,
// then the reason. Code 4009 with the 22-byte "Authentication failed." gives length 24, then bytes
// 15 and 169.
std::string close_frame(std::uint16_t code, const std::string& reason) {
  return std::string{static_cast<char>(0x88), static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                     static_cast<char>(code & 0xff)} +
         reason;
}

// The close cases give the same texts as the Beast-sent closes above. Protocol violations give the
// receive-error prefix followed by Beast's own message.
INSTANTIATE_TEST_SUITE_P(
    Frames, ObsReadMessagePeerKeepsTcp,
    ::testing::Values(
        HeldCase{"CloseWithReason", close_frame(4009, "Authentication failed."), "Authentication failed."},
        HeldCase{"CloseWithEmptyReason", close_frame(4000, ""), ""},
        HeldCase{"CloseWithoutPayload", std::string("\x88\x00", 2), "OBS đóng kết nối"},
        HeldCase{"TextNotUtf8", "\x81\x02\xc3\x28", "Lỗi nhận dữ liệu OBS: The WebSocket frame payload was not valid utf8"},
        HeldCase{"MaskedFrame", std::string("\x81\x82\x01\x02\x03\x04\x7a\x71", 8),
                 "Lỗi nhận dữ liệu OBS: The WebSocket frame was masked"},
        HeldCase{"ReservedBit", "\xc1\x01x", "Lỗi nhận dữ liệu OBS: The WebSocket frame contained illegal reserved bits"},
        HeldCase{"ReservedOpcode", std::string("\x83\x00", 2),
                 "Lỗi nhận dữ liệu OBS: The WebSocket frame contained an illegal opcode"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObsReadMessageFrames, PingIsAnsweredWithItsExactPayload) {
  std::promise<std::vector<std::string>> pongs;
  // The length of 9 is given explicitly because the payload starts with a NUL byte, which a plain
  // C-string constructor would stop at.
  const std::string payload("\x00\x01\xfe\xff ping", 9);
  ScriptServer server([&](ScriptConnection& conn) {
    conn.send_ping(payload);
    conn.send_text("1");
    conn.read();
    // The pongs are collected only after the server's read returns; that read is satisfied by the
    // send on the client side below.
    pongs.set_value(conn.pongs());
  });
  auto session = open_raw(server.port());
  auto got = run_task(obs_read_message(session));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json(1));
  // This send gives the server's read a data frame to return on. The pong was written before it,
  // so the server has recorded the pong by then.
  ASSERT_TRUE(run_task(obs_send_json(session, Json(true))));
  EXPECT_EQ(pongs.get_future().get(), std::vector<std::string>{payload});
}

TEST(ObsReadMessageFrames, EachPingRestartsTheReadDeadline) {
  ScriptServer server([](ScriptConnection& conn) {
    // The pings come 300 ms apart, under the 1 s limit, and last 1.5 s in total. Success is
    // possible only if each ping restarts the read deadline.
    for (int i = 0; i < 5; ++i) {  // 1.5 s of pings against a 1 s read time
      conn.send_ping("keep");
      std::this_thread::sleep_for(300ms);
    }
    conn.send_text("\"done\"");
    conn.read();
  });
  ObsTimings t;
  t.read = 1s;
  auto session = open_raw(server.port(), t);
  auto got = run_task(obs_read_message(session));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Json("done"));
}

TEST(ObsSendJson, WritesOneCompactTextFrame) {
  std::promise<std::string> seen;
  ScriptServer server([&](ScriptConnection& conn) { seen.set_value(conn.read().value_or("<none>")); });
  auto session = open_raw(server.port());
  Json value = Json::object();
  value["op"] = 6;
  value["d"] = Json::object();
  value["d"]["requestType"] = "SetCurrentProgramScene";
  value["d"]["requestData"] = {{"sceneName", "Cảnh \"một\" 🎬\n"}};
  ASSERT_TRUE(run_task(obs_send_json(session, value)));
  // Compact output: no spaces, members in insertion order, non-ASCII text kept as raw UTF-8, and
  // only the quotes and the newline escaped.
  EXPECT_EQ(seen.get_future().get(),
            "{\"op\":6,\"d\":{\"requestType\":\"SetCurrentProgramScene\",\"requestData\":{\"sceneName\":"
            "\"Cảnh \\\"một\\\" 🎬\\n\"}}}");
}

TEST(ObsSendJson, FrameNotFlushedInTimeGivesTheTimeoutText) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The server never reads, so the client's outgoing data piles up in the socket buffers.
  ScriptServer server([released](ScriptConnection&) { released.wait_for(20s); });  // never reads
  auto session = open_raw(server.port(), quick_reads());
  // 64 << 20 is 67,108,864 bytes, far more than the buffers take, so the write cannot finish
  // within the 500 ms send limit.
  auto sent = run_task(obs_send_json(session, Json(std::string(64 << 20, 'x'))));
  // Released after the send returns, so the server thread ends at once instead of after 20 s.
  release.set_value();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Timeout gửi request tới OBS.");
}

TEST(ObsSendJson, SendOnAnEndedConnectionGivesTheClientError) {
  ScriptServer server([](ScriptConnection& conn) { conn.drop(); });
  auto session = open_raw(server.port(), quick_reads());
  // The read sees the drop first; the send below then runs on a connection that has already ended.
  ASSERT_FALSE(run_task(obs_read_message(session)));
  auto sent = run_task(obs_send_json(session, Json::object()));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("Gửi request OBS lỗi: ")) << sent.error();
}

TEST(Utf8Error, NamesTheFirstInvalidSequence) {
  EXPECT_EQ(utf8_error("ok é 🎬"), std::nullopt);
  // The index counts bytes from zero, so the bad byte after "ab" is reported at 2.
  EXPECT_EQ(utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error("a\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
}

}  // namespace
}  // namespace lumo::obs
