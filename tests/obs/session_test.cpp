/*
 * Tests of opening an OBS WebSocket session: the authentication string, the op check on incoming
 * messages, the Identify message built from a hello, and obs_open_session run against scripted
 * servers. Each ScriptServer runs a callback on its accepted connection that plays the server's
 * side step by step. This lets the tests pin the exact text of the Identify, the error text for
 * each way the handshake can fail, and how fast failures end. ObsTimings shortens the read and
 * connect timeouts where a test waits for one of them.
 */
#include "obs/session.hpp"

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

TEST(ObsAuthString, MatchesThePublishedExample) {
  // Compares against one fixed, known triple of password, challenge and salt with its expected
  // result.
  EXPECT_EQ(obs_auth_string("supersecretpassword", "+IjA3WkBkcbW3oC8kfiGowNllIb8VcJiYuSFR7JSctI=",
                            "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI="),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

// Whatever the inputs, all-empty ones included, the result is 44 characters ending in a single
// '=', which is the base64 length of a 32-byte digest.
TEST(ObsAuthString, IsAlways44CharactersEndingInOnePad) {
  for (auto [p, c, s] : {std::tuple{"", "", ""}, {"pw", "", ""}, {"", "c", ""}, {" mật khẩu ", "ch", "salt"}}) {
    auto a = obs_auth_string(p, c, s);
    EXPECT_EQ(a.size(), 44u);
    EXPECT_TRUE(a.ends_with("=") && !a.ends_with("=="));
  }
}

// Only a JSON integer equal to the wanted value matches: the float 0.0, the string "0", a missing
// op, an array and a bare number all fail.
TEST(ObsOpTest, AcceptsOnlyAnIntegerOp) {
  EXPECT_TRUE(obs_op_is(Json::parse(R"({"op":0})"), 0));
  EXPECT_TRUE(obs_op_is(Json::parse(R"({"d":1,"op":2})"), 2));
  EXPECT_FALSE(obs_op_is(Json::parse(R"({"op":0.0})"), 0));
  EXPECT_FALSE(obs_op_is(Json::parse(R"({"op":"0"})"), 0));
  EXPECT_FALSE(obs_op_is(Json::parse(R"({"op":-1})"), 0));
  EXPECT_FALSE(obs_op_is(Json::parse(R"({"d":{}})"), 0));
  EXPECT_FALSE(obs_op_is(Json::parse(R"([0])"), 0));
  EXPECT_FALSE(obs_op_is(Json::parse(R"(0)"), 0));
}

struct IdentifyCase {
  const char* name;
  const char* hello;
  // nullopt means the Identify must carry no authentication field at all.
  std::optional<std::string> authentication;  // expected, computed from "pw"
};

class ObsIdentify : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(ObsIdentify, AuthenticatesOnlyWhenTheHelloAsks) {
  // The expected text fixes the key order: rpcVersion, then eventSubscriptions, then
  // authentication when present.
  std::string expected = R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0)";
  if (GetParam().authentication) expected += R"(,"authentication":")" + *GetParam().authentication + "\"";
  expected += "}}";
  EXPECT_EQ(obs_identify_message(Json::parse(GetParam().hello), "pw").dump(), expected);
}

// Authentication is added whenever d is an object with an authentication key, even one that is
// null or true. A challenge or salt that is missing or not a string counts as an empty string.
// When d is missing or is not an object, no authentication is added.
INSTANTIATE_TEST_SUITE_P(
    Hellos, ObsIdentify,
    ::testing::Values(
        IdentifyCase{"NoBody", R"({"op":0})", std::nullopt},
        IdentifyCase{"NoAuthentication", R"({"op":0,"d":{"rpcVersion":1}})", std::nullopt},
        IdentifyCase{"BodyNotObject", R"({"op":0,"d":[{"authentication":{}}]})", std::nullopt},
        IdentifyCase{"ChallengeAndSalt", R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s"}}})",
                     obs_auth_string("pw", "c", "s")},
        IdentifyCase{"ChallengeWithoutSalt", R"({"op":0,"d":{"authentication":{"challenge":"c"}}})",
                     obs_auth_string("pw", "c", "")},
        IdentifyCase{"NumericChallenge", R"({"op":0,"d":{"authentication":{"challenge":5,"salt":"s"}}})",
                     obs_auth_string("pw", "", "s")},
        IdentifyCase{"NullAuthentication", R"({"op":0,"d":{"authentication":null}})", obs_auth_string("pw", "", "")},
        IdentifyCase{"TrueAuthentication", R"({"op":0,"d":{"authentication":true}})", obs_auth_string("pw", "", "")}),
    [](const auto& info) { return std::string(info.param.name); });

// The password defaults to empty, which the failure cases use since their hellos ask for no
// authentication.
ObsConfig config_for(std::uint16_t port, std::string password = "") {
  return ObsConfig{"127.0.0.1", std::move(password), port};
}

TEST(ObsOpenSession, IdentifiesWithTheComputedAuthentication) {
  std::promise<std::string> identify;
  ScriptServer server([&](ScriptConnection& conn) {
    conn.send_hello(Json{{"challenge", "+IjA3WkBkcbW3oC8kfiGowNllIb8VcJiYuSFR7JSctI="},
                         {"salt", "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI="}});
    // The client must skip this control frame and still treat the next text message as the hello
    // exchange's reply.
    conn.send_ping("between");  // control frames do not count as messages
    // A failed read becomes an empty string, which then fails the comparison below instead of
    // throwing.
    identify.set_value(conn.read().value_or(""));
    conn.send_identified();
    // Waits for the client's next frame or close, so the server side stays open while
    // obs_open_session finishes.
    conn.read();
  });
  auto session = run_task(obs_open_session(config_for(server.port(), "supersecretpassword")));
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(identify.get_future().get(),
            R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0,"authentication":"1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4="}})");
}

struct OpenCase {
  const char* name;
  std::function<void(ScriptConnection&)> script;
  std::string error;
};

class ObsOpenSessionFails : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ObsOpenSessionFails, WithItsText) {
  ScriptServer server([&](ScriptConnection& conn) {
    GetParam().script(conn);
    conn.read();
  });
  // A 500 ms read timeout makes the SilentAfterHello case fail quickly instead of waiting for the
  // default.
  ObsTimings t;
  t.read = 500ms;
  auto session = run_task(obs_open_session(config_for(server.port()), t));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), GetParam().error);
}

// Sends one text. When a second is given, it first reads the client's Identify so the second text
// arrives as the reply to it.
auto send(std::string first, std::optional<std::string> second = std::nullopt) {
  return [=](ScriptConnection& c) {
    c.send_text(first);
    if (second) {
      c.read();  // the Identify
      c.send_text(*second);
    }
  };
}

// A hello whose op is a float, a string or inside an array gives the invalid-hello text. An op
// other than the identified reply after Identify gives the refused-Identify text. A close frame's
// reason becomes the error as it is. Silence after the hello hits the read timeout, and a close
// with no payload gives a fixed text.
INSTANTIATE_TEST_SUITE_P(
    Openings, ObsOpenSessionFails,
    ::testing::Values(
        OpenCase{"FloatOp", send(R"({"op":0.0,"d":{}})"), "OBS không gửi gói hello hợp lệ."},
        OpenCase{"TextOp", send(R"({"op":"0"})"), "OBS không gửi gói hello hợp lệ."},
        OpenCase{"Array", send(R"([{"op":0}])"), "OBS không gửi gói hello hợp lệ."},
        OpenCase{"OtherOpAfterIdentify", send(R"({"op":0,"d":{}})", R"({"op":5,"d":{}})"),
                 "OBS từ chối Identify (sai mật khẩu hoặc cấu hình websocket)."},
        OpenCase{"RefusedWithCloseFrame",
                 [](ScriptConnection& c) {
                   c.send_hello(Json{{"challenge", "c"}, {"salt", "s"}});
                   c.read();
                   c.send_close(4009, "Authentication failed.");
                 },
                 "Authentication failed."},
        OpenCase{"SilentAfterHello",
                 [](ScriptConnection& c) {
                   c.send_hello();
                   c.read();
                 },
                 "Timeout đọc dữ liệu từ OBS."},
        OpenCase{"EmptyCloseAfterIdentify",
                 [](ScriptConnection& c) {
                   c.send_hello();
                   c.read();
                   c.send_empty_close();
                 },
                 "OBS đóng kết nối"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server sends a close frame but keeps TCP open, so the client must end on the close frame
// itself. Waiting for TCP end or the 8 s read timeout would break the 4 s bound.
TEST(ObsOpenSession, IdentifyRefusedWithACloseFrameEndsAtOnceWhileObsKeepsItsTcp) {
  ScriptServer server([](ScriptConnection& c) {
    c.send_hello(Json{{"challenge", "c"}, {"salt", "s"}});
    c.read();
    c.send_close_keeping_tcp(4009, "Authentication failed.");
    c.hold_until_client_ends();
  });
  const auto start = std::chrono::steady_clock::now();
  auto session = run_task(obs_open_session(config_for(server.port())));  // the real 8 s reads
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Authentication failed.");
}

TEST(ObsOpenSession, GarbageHelloNamesTheJsonError) {
  ScriptServer server([](ScriptConnection& c) {
    c.send_text("<html>");
    c.read();
  });
  auto session = run_task(obs_open_session(config_for(server.port())));
  ASSERT_FALSE(session);
  // Only the prefix is fixed; the rest is the JSON parser's own message.
  EXPECT_TRUE(session.error().starts_with("OBS trả về JSON lỗi: ")) << session.error();
}

TEST(ObsOpenSession, RefusedPortGivesTheConnectError) {
  // closed_port yields a refused connect, and the error appends the system's message.
  auto session = run_task(obs_open_session(config_for(closed_port())));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Không kết nối được OBS: Connection refused");
}

TEST(ObsOpenSession, NoHandshakeInTimeGivesTheConnectTimeout) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The callback only waits on the shared future, up to 20 s; set_value after the call releases it
  // so the server can end.
  ScriptServer server([released](ScriptConnection&) { released.wait_for(20s); }, false);
  ObsTimings t;
  t.connect = 300ms;
  // A 300 ms connect timeout makes this test end quickly.
  auto session = run_task(obs_open_session(config_for(server.port()), t));
  release.set_value();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Timeout kết nối OBS.");
}

TEST(ObsOpenSession, FailureDropsTheConnectionWithoutCloseFrame) {
  std::promise<bool> close_frame;
  ScriptServer server([&](ScriptConnection& c) {
    // op 1 as the first message is not a hello, so opening fails.
    c.send_text(R"({"op":1})");
    // read_until_closed reports whether a close frame arrived; false means the client dropped the
    // connection without one.
    close_frame.set_value(c.read_until_closed());
  });
  ASSERT_FALSE(run_task(obs_open_session(config_for(server.port()))));
  EXPECT_FALSE(close_frame.get_future().get());
}

}  // namespace
}  // namespace lumo::obs
