// The program's table end to end through the dispatcher: names, kinds, decoding of the real
// argument lists, and answers written as the records' JSON.
#include "obs/state.hpp"
#include "shell/dispatcher.hpp"
#include "shell/fakes.hpp"
#include "webcast_backup/state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace lumo::shell {
namespace {

using testing::FakeApp;
using testing::FakeWindow;
using testing::RecordingResponder;

class ProgramTable : public ::testing::Test {
 protected:
  ProgramTable() {
    // Both states are managed so the obs and backup commands find them in the app.
    app.manage(std::make_shared<obs::ObsState>());
    app.manage(std::make_shared<backup::WebcastBackupState>());
  }

  // Dispatches one call from "main" and waits for its answer.
  RecordingResponder::Answer call(const std::string& name, const char* args) {
    auto r = std::make_shared<RecordingResponder>();
    // The handler must accept every name. The call comes from the "main" window with this app and
    // a fresh responder.
    EXPECT_TRUE(handler(InvokeCall{name, Json::parse(args), window, &app, r})) << name;
    // Waits up to the responder's default 30 seconds.
    auto answer = r->wait();
    EXPECT_TRUE(answer) << name << " was not answered";
    // Without an answer this returns a failed Answer, so the caller's checks report a mismatch
    // instead of throwing from value().
    return answer.value_or(RecordingResponder::Answer{false, Json("no answer"), {}});
  }

  FakeApp app;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>("main");
  // One handler per fixture, so state kept behind it lasts across calls in one test.
  framework::InvokeHandler handler = invoke_handler();
};

TEST_F(ProgramTable, KnowsTheBuiltCommandsByExactName) {
  // The table is built from program_commands(). Each command is Immediate or Async.
  const Dispatcher table(program_commands());
  const struct {
    const char* name;
    CommandKind kind;
  } built[] = {
      {"win_close", CommandKind::Immediate},
      {"win_minimize", CommandKind::Immediate},
      {"win_toggle_maximize", CommandKind::Immediate},
      {"open_detached_window", CommandKind::Immediate},
      {"close_detached_window", CommandKind::Immediate},
      {"open_folder", CommandKind::Immediate},
      {"read_beauty_file", CommandKind::Immediate},
      {"save_beauty_file", CommandKind::Immediate},
      {"update_filter_from_url", CommandKind::Immediate},
      {"get_app_version", CommandKind::Immediate},
      {"get_runtime_stats", CommandKind::Immediate},
      {"set_global_hotkeys", CommandKind::Immediate},
      {"check_custom_update", CommandKind::Immediate},
      {"run_custom_update", CommandKind::Immediate},
      {"obs_connect", CommandKind::Async},
      {"obs_get_status", CommandKind::Async},
      {"obs_disconnect", CommandKind::Async},
      {"obs_get_scenes", CommandKind::Async},
      {"obs_set_scene", CommandKind::Async},
      {"webcast_backup_sync_auth", CommandKind::Async},
      {"webcast_backup_get_status", CommandKind::Async},
      {"webcast_backup_clear_auth", CommandKind::Async},
  };
  for (const auto& c : built) {
    const Command* found = table.find(c.name);
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->kind, c.kind) << c.name;
  }
  // Lookup is exact: a different case or a missing last letter finds nothing.
  EXPECT_EQ(table.find("OBS_CONNECT"), nullptr);
  EXPECT_EQ(table.find("webcast_backup_get_statu"), nullptr);
}

TEST_F(ProgramTable, RefusesMistypedArgumentsWithTheDecoderText) {
  const struct {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"webcast_backup_sync_auth", R"({"serverUrl":"https://a.vn","overlayToken":"t","userId":-1})",
       "invalid args `userId` for command `webcast_backup_sync_auth`: invalid value: integer `-1`, expected u64"},
      {"webcast_backup_sync_auth", R"({"serverUrl":"https://a.vn","overlayToken":"t","userId":1.5})",
       "invalid args `userId` for command `webcast_backup_sync_auth`: invalid type: floating point `1.5`, expected "
       "u64"},
      {"obs_connect", R"({"ip":"127.0.0.1","port":70000})",
       "invalid args `port` for command `obs_connect`: invalid value: integer `70000`, expected u16"},
      {"obs_connect", R"({"ip":"127.0.0.1","port":4455.5})",
       "invalid args `port` for command `obs_connect`: invalid type: floating point `4455.5`, expected u16"},
      {"obs_set_scene", R"({})",
       "invalid args `sceneName` for command `obs_set_scene`: command obs_set_scene missing required key sceneName"},
      {"open_detached_window", R"({"label":"x","url":"about:blank","title":"","width":"640","height":480})",
       "invalid args `width` for command `open_detached_window`: invalid type: string \"640\", expected f64"},
      {"save_beauty_file", R"({"data":7})",
       "invalid args `data` for command `save_beauty_file`: invalid type: integer `7`, expected a string"},
  };
  // Each refusal reads "invalid args `<key>` for command `<name>`: " followed by the decoder's
  // text. For example, 70000 is above the u16 limit of 65535, and -1 is not a u64.
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    EXPECT_FALSE(answer.ok) << c.name << " " << c.args;
    EXPECT_EQ(answer.value, Json(c.error)) << c.args;
  }
  // The arguments are refused before any window is built.
  EXPECT_TRUE(app.built.empty());  // the refused open_detached_window built nothing
}

TEST_F(ProgramTable, BackupCommandsAnswerTheStatusRecord) {
  // The answer shows the surrounding spaces and trailing slash removed from serverUrl, and the
  // unknown "extra" key is ignored.
  auto synced = call("webcast_backup_sync_auth",
                     R"({"serverUrl":" https://backup.lumolumo.vn/ ","overlayToken":"tok","userId":7,"extra":1})");
  ASSERT_TRUE(synced.ok) << synced.value.dump();
  EXPECT_EQ(synced.value["enabled"], true);
  EXPECT_EQ(synced.value["serverUrl"], "https://backup.lumolumo.vn");

  auto status = call("webcast_backup_get_status", "{}");
  ASSERT_TRUE(status.ok);
  // get_status returns the same record that sync_auth produced.
  EXPECT_EQ(status.value, synced.value);

  // clear_auth accepts null arguments.
  auto cleared = call("webcast_backup_clear_auth", "null");
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.value["enabled"], false);
}

TEST_F(ProgramTable, ObsStatusWithoutAConnectionAnswersDisconnected) {
  auto status = call("obs_get_status", "{}");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["connected"], false);
  ASSERT_TRUE(status.value.is_object());
  // The first key is "connected", so the JSON keeps the record's field order.
  EXPECT_EQ(status.value.begin().key(), "connected");  // the record's key order
}

TEST_F(ProgramTable, RuntimeStatsAnswerTheRecordInKeyOrder) {
  auto stats = call("get_runtime_stats", "{}");
  ASSERT_TRUE(stats.ok) << stats.value.dump();
  ASSERT_TRUE(stats.value.is_object());
  // Exactly two keys, with cpuPercent first and both floating point.
  ASSERT_EQ(stats.value.size(), 2u);
  EXPECT_EQ(stats.value.begin().key(), "cpuPercent");
  EXPECT_TRUE(stats.value["cpuPercent"].is_number_float());
  EXPECT_TRUE(stats.value["memoryPercent"].is_number_float());
}

TEST_F(ProgramTable, WindowCommandsAnswerThroughTheDispatcher) {
  // win_minimize answers null and acts on the calling "main" window.
  EXPECT_EQ(call("win_minimize", "{}").value, Json(nullptr));
  EXPECT_EQ(window->ops().back(), "minimize");
  // Closing a detached window that does not exist answers false, not an error.
  EXPECT_EQ(call("close_detached_window", R"({"label":"tts-chat-detached"})").value, Json(false));

  // The built config shows the blank title replaced by "Detached", width 100 raised to 640, and a
  // null minWidth giving 360.
  auto opened = call("open_detached_window",
                     R"({"label":"tts-chat-detached","url":"about:blank","title":" ","width":100,"height":100,"minWidth":null})");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value, Json(true));
  ASSERT_EQ(app.built.size(), 1u);
  EXPECT_EQ(app.built[0].title, "Detached");
  EXPECT_EQ(app.built[0].width, 640);
  EXPECT_EQ(app.built[0].min_width, 360);

  auto bad = call("open_detached_window", R"({"label":"a","url":"nope","title":"t","width":300,"height":300})");
  // "nope" fails URL parsing, so the call is refused with this text.
  EXPECT_EQ(bad.value, Json("invalid window url: relative URL without a base"));
}

}  // namespace
}  // namespace lumo::shell
