/*
 * Exercises the OBS command layer over ObsState: connect, status, disconnect, scene listing and
 * scene switching, against FakeObs or a scripted server. ObsState keeps saved settings in config
 * and the open session in connection, each behind an async lock; the tests reach them through the
 * same locks. Server connection counts prove when a session is reused, replaced, dropped or
 * reopened on demand, and whether a failure was retried. Exact JSON records and error texts are
 * pinned throughout. The pure helpers for host trimming, session time arithmetic and scene-name
 * collection are checked first, on their own.
 */
#include "obs/connection_commands.hpp"
#include "obs/scene_commands.hpp"

#include "common/time.hpp"
#include "fake_obs.hpp"

#include <gtest/gtest.h>

#include <future>

namespace lumo::obs {
namespace {

using namespace std::chrono_literals;
using testing::closed_port;
using testing::FakeObs;
using testing::run_task;
using testing::ScriptConnection;

// Takes the same connection lock the commands use, so it reads the slot between commands; true
// means a session is stored.
async::Task<bool> slot_filled(ObsState& s) {
  auto slot = co_await s.connection.lock();
  co_return slot->has_value();
}

TEST(ObsHostOrDefault, TrimsUnicodeWhiteSpaceOnly) {
  // Only characters with the Unicode White_Space property are cut, and only at the ends; inner
  // spaces stay, as in "obs host".
  EXPECT_EQ(obs_host_or_default(" \t192.168.1.5\n "), "192.168.1.5");
  EXPECT_EQ(obs_host_or_default("\u00a0\u3000obs host\u2003"), "obs host");
  // An empty host, or one that is all white space, falls back to the local default.
  EXPECT_EQ(obs_host_or_default(""), "127.0.0.1");
  EXPECT_EQ(obs_host_or_default(" \t\u2028 "), "127.0.0.1");
  EXPECT_EQ(obs_host_or_default("\u200bx"), "\u200bx");  // zero-width space is no White_Space
}

TEST(ObsSessionTimes, CutsTowardsZeroAndNeverGoesNegative) {
  using namespace std::chrono;
  auto epoch = system_clock::time_point{};
  // Trace: from 1700000000123 ms + 999 us to 1700000002122 ms is about 1999 ms, which is cut down
  // to 1 s rather than rounded to 2. The start time drops the 999 us.
  auto t = obs_session_times(epoch + 1700000000123ms + 999us, epoch + 1700000002122ms);
  EXPECT_EQ(t.session_duration, 1u);
  EXPECT_EQ(t.connected_since_ms, 1700000000123u);
  // A current time before the start gives 0 seconds instead of wrapping around the unsigned count.
  EXPECT_EQ(obs_session_times(epoch + 10s, epoch + 5s).session_duration, 0u);  // clock set back
  EXPECT_EQ(obs_session_times(epoch - 10s, epoch).connected_since_ms, 0u);     // before 1970
}

TEST(ObsRecords, WriteCompactJsonInDeclaredOrder) {
  // Keys follow the declared member order, and the two-word fields are written in camelCase.
  EXPECT_EQ(to_json(ObsConnectResult{true, "127.0.0.1", 4455}).dump(), R"({"connected":true,"ip":"127.0.0.1","port":4455})");
  EXPECT_EQ(to_json(ObsStatus{true, "h", 65535, 12, 1700000000123}).dump(),
            R"({"connected":true,"ip":"h","port":65535,"sessionDuration":12,"connectedSince":1700000000123})");
  EXPECT_EQ(to_json(ObsScenes{}).dump(), R"({"scenes":[],"currentScene":""})");
  EXPECT_EQ(to_json(ObsScenes{{"A \"1\"", "Cảnh 🎬"}, "A"}).dump(), R"({"scenes":["A \"1\"","Cảnh 🎬"],"currentScene":"A"})");
}

TEST(ObsGetStatus, WithoutSettingsIsTheDefaultAndSendsNothing) {
  ObsState state;
  auto s = run_task(obs_get_status(state));
  ASSERT_TRUE(s);
  // With no saved settings, the defaults are reported and no server is contacted; connectedSince
  // is null when there is no time.
  EXPECT_EQ(to_json(*s).dump(),
            R"({"connected":false,"ip":"127.0.0.1","port":4455,"sessionDuration":0,"connectedSince":null})");
}

TEST(ObsConnect, SavesTrimmedSettingsAndReportsThem) {
  FakeObs obs(FakeObs::succeed());
  ObsState state;
  auto before = unix_millis_now();
  auto r = run_task(obs_connect(state, " \t127.0.0.1 ", obs.port(), std::nullopt));
  auto after = unix_millis_now();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(*r).dump(), R"({"connected":true,"ip":"127.0.0.1","port":)" + std::to_string(obs.port()) + "}");
  // Connecting sends only GetVersion, which is both the handshake check and the whole request log.
  ASSERT_EQ(obs.requests().size(), 1u);
  EXPECT_EQ(obs.requests()[0]["d"]["requestType"], "GetVersion");

  auto s = run_task(obs_get_status(state));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->connected);
  EXPECT_EQ(s->ip, "127.0.0.1");
  EXPECT_EQ(s->port, obs.port());
  // Checked at once after connecting, so less than a second has passed and the duration is cut to
  // 0.
  EXPECT_EQ(s->session_duration, 0u);
  ASSERT_TRUE(s->connected_since);
  EXPECT_GE(*s->connected_since, before);
  EXPECT_LE(*s->connected_since, after);
  EXPECT_EQ(obs.connections(), 1);  // the status check used the saved session
}

TEST(ObsConnect, PasswordIsUsedUntrimmed) {
  std::promise<std::string> auth;
  lumo::testing::ScriptServer server([&](ScriptConnection& c) {
    // The Hello carries a challenge and salt, so the client must answer Identify with an
    // authentication string.
    c.send_hello(Json{{"challenge", "c"}, {"salt", "s"}});
    auto identify = c.read_json().value_or(Json::object());
    auth.set_value(identify["d"].value("authentication", ""));
    c.send_identified();
    // Answers the one GetVersion request with success, then reads so the connection stays open
    // while the client finishes.
    if (auto req = c.read_json()) c.send_json(ScriptConnection::response(*req, true));
    c.read();
  });
  ObsState state;
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", server.port(), " pw ")));
  // The expected string comes from the same helper with " pw " and its spaces kept, so any
  // trimming would make the two differ.
  EXPECT_EQ(auth.get_future().get(), obs_auth_string(" pw ", "c", "s"));
}

TEST(ObsConnect, FailureLeavesTheWorkingSessionInPlace) {
  FakeObs obs(FakeObs::succeed(Json{{"scenes", Json::array({{{"sceneName", "A"}}})}, {"currentProgramSceneName", "A"}}));
  ObsState state;
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", obs.port(), std::nullopt)));
  auto since = run_task(obs_get_status(state))->connected_since;

  // A closed port fails at the TCP connect, before any session is touched.
  auto r = run_task(obs_connect(state, "127.0.0.1", closed_port(), std::nullopt));
  ASSERT_FALSE(r);
  // The prefix is followed by the system's text for the refused connection.
  EXPECT_EQ(r.error(), "Không kết nối được OBS: Connection refused");

  auto scenes = run_task(obs_get_scenes(state));
  ASSERT_TRUE(scenes) << scenes.error();
  EXPECT_EQ(scenes->scenes, std::vector<std::string>{"A"});
  auto s = run_task(obs_get_status(state));
  EXPECT_EQ(s->port, obs.port());
  // The same start time, and a single server connection, show the first session was kept rather
  // than reopened.
  EXPECT_EQ(s->connected_since, since);
  EXPECT_EQ(obs.connections(), 1);
}

TEST(ObsConnect, RefusedGetVersionFailsAndChangesNothing) {
  FakeObs obs(FakeObs::refuse("not ready"));
  ObsState state;
  auto r = run_task(obs_connect(state, "127.0.0.1", obs.port(), std::nullopt));
  ASSERT_FALSE(r);
  // The comment from the failed GetVersion response is returned word for word as the error.
  EXPECT_EQ(r.error(), "not ready");
  EXPECT_FALSE(run_task(obs_get_status(state))->connected);
  // The count stays at 1 even after the status call. As the last test shows, status opens a
  // session on demand when settings are saved; none was opened here.
  EXPECT_EQ(obs.connections(), 1);  // no retry
}

TEST(ObsConnect, SecondConnectReplacesTheSessionWithoutCloseFrame) {
  FakeObs obs(FakeObs::succeed());
  ObsState state;
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", obs.port(), std::nullopt)));
  auto first = run_task(obs_get_status(state))->connected_since;
  // The pause makes the two millisecond start times differ, so the replacement can be seen.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", obs.port(), std::nullopt)));
  auto second = run_task(obs_get_status(state))->connected_since;
  EXPECT_GT(*second, *first);
  EXPECT_EQ(obs.connections(), 2);
  // Polls for up to 2 s, because the server records how a connection ended on its own thread.
  for (int i = 0; i < 200 && obs.close_frames().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The replaced session ended without a close frame from the client.
  EXPECT_EQ(obs.close_frames(), std::vector<bool>{false});
}

TEST(ObsGetStatus, FailedCheckReportsSavedSettingsAndClearsTheTime) {
  std::atomic<bool> up{true};
  FakeObs obs([&](const Json& req, int) -> std::optional<Json> {
    // While down, each request, including the status check, is refused.
    if (!up) return ScriptConnection::response(req, false, std::nullopt, "down");
    return ScriptConnection::response(req, true);
  });
  ObsState state;
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", obs.port(), std::nullopt)));
  up = false;
  auto s = run_task(obs_get_status(state));
  // The saved host and port are still reported, but connected is false and the start time is
  // cleared.
  EXPECT_EQ(to_json(*s).dump(), R"({"connected":false,"ip":"127.0.0.1","port":)" + std::to_string(obs.port()) +
                                    R"(,"sessionDuration":0,"connectedSince":null})");
  up = true;
  auto before = unix_millis_now();
  auto back = run_task(obs_get_status(state));
  EXPECT_TRUE(back->connected);
  // The start time restarts at the first good check, not at the original connect.
  EXPECT_GE(*back->connected_since, before);  // counted from the first good check
}

TEST(ObsDisconnect, SendsAnEmptyCloseFrameAndForgetsEverything) {
  FakeObs obs(FakeObs::succeed());
  ObsState state;
  // Disconnect reports whether there was anything to forget: false with nothing saved, true after
  // a connect, false once cleared.
  EXPECT_EQ(run_task(obs_disconnect(state)), false);
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", obs.port(), std::nullopt)));
  EXPECT_EQ(run_task(obs_disconnect(state)), true);
  EXPECT_EQ(run_task(obs_disconnect(state)), false);
  for (int i = 0; i < 200 && obs.close_frames().empty(); ++i) std::this_thread::sleep_for(10ms);
  // Unlike a replaced session, an explicit disconnect sends a close frame.
  EXPECT_EQ(obs.close_frames(), std::vector<bool>{true});
  EXPECT_FALSE(run_task(obs_get_status(state))->connected);
  // The not-connected text shows that the settings were forgotten too, not only the session.
  EXPECT_EQ(run_task(obs_get_scenes(state)).error(), "Chưa kết nối OBS. Hãy bấm CONNECT OBS trước.");
}

TEST(ObsDisconnect, WithSettingsButNoSessionReturnsTrue) {
  FakeObs obs(FakeObs::refuse("no"));
  ObsState state;
  run_task([](ObsState& s, std::uint16_t port) -> async::Task<void> {
    // Writes settings straight into config under its lock, giving saved settings with no session.
    auto cfg = co_await s.config.lock();
    *cfg = ObsConfig{"127.0.0.1", "", port};
  }(state, obs.port()));
  EXPECT_FALSE(run_task(obs_get_scenes(state)));  // two refusals: slot left empty
  EXPECT_FALSE(run_task(slot_filled(state)));
  // Returns true because settings existed, even though the slot was empty.
  EXPECT_EQ(run_task(obs_disconnect(state)), true);
}

TEST(CollectSceneNames, KeepsOnlyTextNamesInOrder) {
  // Only string sceneName values are kept, in array order. Non-objects, missing names and
  // non-string names are skipped, while empty, untrimmed and repeated names stay.
  auto names = collect_scene_names(Json::parse(
      R"([{"sceneName":"B"},5,{"sceneName":7},{"x":1},{"sceneName":null},{"sceneName":["A"]},{"sceneName":" A "},{"sceneName":""},{"sceneName":"B"}])"));
  EXPECT_EQ(names, (std::vector<std::string>{"B", " A ", "", "B"}));
}

struct ScenesCase {
  const char* name;
  Json data;
  std::string expected;
};

class ObsGetScenes : public ::testing::TestWithParam<ScenesCase> {};

// A missing or non-array scenes list gives an empty list. A missing or null current scene name
// gives an empty string.
TEST_P(ObsGetScenes, ReadsWhatItFinds) {
  FakeObs obs(FakeObs::succeed(GetParam().data));
  ObsState state;
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", obs.port(), std::nullopt)));
  auto got = run_task(obs_get_scenes(state));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(to_json(*got).dump(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ObsGetScenes,
    ::testing::Values(
        ScenesCase{"Full",
                   Json::parse(R"({"currentProgramSceneName":"Cảnh 2","scenes":[{"sceneIndex":0,"sceneName":"Cảnh 2"},{"sceneIndex":1,"sceneName":"A"}]})"),
                   R"({"scenes":["Cảnh 2","A"],"currentScene":"Cảnh 2"})"},
        ScenesCase{"NoScenes", Json{{"currentProgramSceneName", "A"}}, R"({"scenes":[],"currentScene":"A"})"},
        ScenesCase{"ScenesNotArray", Json{{"scenes", "A"}, {"currentProgramSceneName", nullptr}},
                   R"({"scenes":[],"currentScene":""})"},
        ScenesCase{"DataNull", Json(nullptr), R"({"scenes":[],"currentScene":""})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObsSetScene, SendsTheTrimmedNameAndReturnsTrue) {
  FakeObs obs(FakeObs::succeed(Json{{"anything", 1}}));
  ObsState state;
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", obs.port(), std::nullopt)));
  // Both ends are trimmed, including the non-ASCII white space, but the double space inside the
  // name is kept.
  auto r = run_task(obs_set_scene(state, " \tMy  Scene\u00a0"));
  ASSERT_TRUE(r) << r.error();
  // True is returned whatever data the success response carries.
  EXPECT_TRUE(*r);
  auto requests = obs.requests();
  // requests[0] is the GetVersion from connecting, so the switch is the second request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["d"]["requestType"], "SetCurrentProgramScene");
  EXPECT_EQ(requests[1]["d"]["requestData"].dump(), R"({"sceneName":"My  Scene"})");
}

TEST(ObsSetScene, EmptyNameFailsFirstAndSendsNothing) {
  ObsState state;
  // The name is checked before the connection, so a blank name gives the missing-name text even
  // with nothing saved.
  EXPECT_EQ(run_task(obs_set_scene(state, " \t ")).error(), "Thiếu tên scene cần chuyển.");
  EXPECT_EQ(run_task(obs_set_scene(state, "A")).error(), "Chưa kết nối OBS. Hãy bấm CONNECT OBS trước.");
  FakeObs obs(FakeObs::succeed());
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", obs.port(), std::nullopt)));
  EXPECT_EQ(run_task(obs_set_scene(state, "")).error(), "Thiếu tên scene cần chuyển.");
  // Still only the GetVersion from connecting: the blank name sent nothing.
  EXPECT_EQ(obs.requests().size(), 1u);
}

TEST(ObsGetScenes, InvalidFrameOnAConnectedSessionFailsAtOnceWhileObsKeepsItsTcp) {
  // Every connection answers GetVersion, then meets GetSceneList with a frame of a reserved opcode
  // and holds its TCP open.
  testing::ScriptServer server([](ScriptConnection& conn) {
    conn.open_session();
    for (;;) {
      auto request = conn.read_json();
      if (!request) return;
      if ((*request)["d"]["requestType"] == "GetVersion") {
        conn.send_json(ScriptConnection::response(*request, true));
        continue;
      }
      conn.send_raw(std::string("\x83\x00", 2));
      conn.hold_until_client_ends();
      return;
    }
  });
  ObsState state;
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", server.port(), std::nullopt)));
  const auto start = std::chrono::steady_clock::now();
  auto scenes = run_task(obs_get_scenes(state));  // the real 8 s reads, on the session and its reopening
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(scenes);
  EXPECT_EQ(scenes.error(), "Lỗi nhận dữ liệu OBS: The WebSocket frame contained an illegal opcode");
  // The original session plus one reopen. Both failed on the frame, and the error was returned
  // with no third try.
  EXPECT_EQ(server.connections(), 2);
}

TEST(ObsSetScene, UnknownSceneIsTriedTwiceAndLeavesNoSession) {
  FakeObs obs([](const Json& req, int) -> std::optional<Json> {
    if (req["d"]["requestType"] == "SetCurrentProgramScene")
      return ScriptConnection::response(req, false, std::nullopt,
                                        "No source was found by the name of `" +
                                            req["d"]["requestData"]["sceneName"].get<std::string>() + "`.");
    return ScriptConnection::response(req, true);
  });
  ObsState state;
  ASSERT_TRUE(run_task(obs_connect(state, "127.0.0.1", obs.port(), std::nullopt)));
  auto r = run_task(obs_set_scene(state, "Nope"));
  ASSERT_FALSE(r);
  // OBS's comment is returned word for word after the retry also fails.
  EXPECT_EQ(r.error(), "No source was found by the name of `Nope`.");
  // One request on the connected session, then one retry on a new connection.
  EXPECT_EQ(obs.connections(), 2);
  // A failed command leaves the slot empty instead of keeping the session that failed.
  EXPECT_FALSE(run_task(slot_filled(state)));
  EXPECT_TRUE(run_task(obs_get_status(state))->connected);  // a new session on demand
  // The status check opened a third connection from the saved settings.
  EXPECT_EQ(obs.connections(), 3);
}

}  // namespace
}  // namespace lumo::obs
