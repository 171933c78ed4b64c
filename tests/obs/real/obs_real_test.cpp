// The OBS commands against a real OBS Studio (obs-websocket 5) started headless for this suite.
#include "obs/connection_commands.hpp"
#include "obs/scene_commands.hpp"

#include "common/time.hpp"
#include "support/obs_harness.hpp"
#include "support/ws_script_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace lumo::obs {
namespace {

using lumo::testing::ObsHarness;
using lumo::testing::ObsInstanceOptions;
using lumo::testing::run_task;

// The names mix non-ASCII letters and an emoji, so each test also checks that scene names pass
// through obs_get_scenes and obs_set_scene byte for byte.
const std::vector<std::string> kScenes = {"Màn hình chính", "Cảnh 2 🎬", "Be Right Back"};  // as the window shows them
// The password holds non-ASCII text and an emoji; the password fixture's failing case adds one
// leading space to it, which shows the password is sent exactly as given, with no trimming.
const std::string kPassword = "Mật khẩu 🎬 42";

// One OBS per fixture, started once for all its tests.
template <bool Auth>
class RealObs : public ::testing::Test {
 protected:
  // Static members are per template specialization, so RealObsOpen and RealObsPassword each start
  // their own OBS once. A missing prerequisite or a failed start does not fail the suite: it
  // stores a reason that SetUp turns into a skip for every test.
  static void SetUpTestSuite() {
    if (auto missing = ObsHarness::missing_prerequisite()) {
      skip_reason_ = *missing;
      return;
    }
    // The Auth flag both turns authentication on and decides whether kPassword is passed; without
    // it the password is empty.
    obs_ = std::make_unique<ObsHarness>(ObsInstanceOptions{Auth, Auth ? kPassword : "", kScenes});
    if (auto started = obs_->start(); !started) {
      skip_reason_ = "OBS could not start here: " + started.error();
      // Dropping the harness is what makes SetUp skip; the stored reason carries the start error.
      obs_.reset();
    }
  }
  static void TearDownTestSuite() { obs_.reset(); }
  void SetUp() override {
    if (!obs_) GTEST_SKIP() << skip_reason_;
  }
  // state_ is new for each test, but OBS is shared by the whole suite, so each test's session is
  // ended here before the next test runs.
  void TearDown() override {
    if (obs_) run_task(obs_disconnect(state_));
  }

  std::uint16_t port() const { return obs_->port(); }
  // Reads the cached session slot under its lock; true means the state still holds an open
  // session.
  async::Task<bool> slot_filled() {
    auto slot = co_await state_.connection.lock();
    co_return slot->has_value();
  }

  static inline std::unique_ptr<ObsHarness> obs_;
  static inline std::string skip_reason_;
  ObsState state_;
};

using RealObsOpen = RealObs<false>;
using RealObsPassword = RealObs<true>;

TEST_F(RealObsOpen, ConnectReadStatusListAndSwitchScenes) {
  // The address has spaces around it, and the returned ip shows obs_connect stores it trimmed.
  auto connected = run_task(obs_connect(state_, " 127.0.0.1 ", port(), std::nullopt));
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->ip, "127.0.0.1");

  auto status = run_task(obs_get_status(state_));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->connected);
  EXPECT_EQ(status->port, port());
  EXPECT_TRUE(status->connected_since.has_value());

  auto scenes = run_task(obs_get_scenes(state_));
  ASSERT_TRUE(scenes) << scenes.error();
  // obs_get_scenes lists scenes in the reverse of kScenes, so {A, B, C} comes back as {C, B, A},
  // while the current scene after start is kScenes' first entry.
  std::vector<std::string> bottom_up(kScenes.rbegin(), kScenes.rend());
  EXPECT_EQ(scenes->scenes, bottom_up);
  EXPECT_EQ(scenes->current_scene, kScenes.front());

  // The scene name is trimmed too: leading spaces and a trailing tab are removed before it is
  // sent.
  auto switched = run_task(obs_set_scene(state_, "  Cảnh 2 🎬\t"));
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(run_task(obs_get_scenes(state_))->current_scene, "Cảnh 2 🎬");
  // Switching back restores the first scene, so later tests on the same shared OBS start from the
  // same current scene.
  ASSERT_TRUE(run_task(obs_set_scene(state_, kScenes.front())));
  EXPECT_TRUE(run_task(slot_filled()));
}

TEST_F(RealObsOpen, UnknownSceneGivesObsCommentAndLeavesNoSession) {
  ASSERT_TRUE(run_task(obs_connect(state_, "127.0.0.1", port(), std::nullopt)));
  // OBS refuses the unknown name, and its own comment text is passed through as the error.
  auto r = run_task(obs_set_scene(state_, "Không có 🎬"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No source was found by the name of `Không có 🎬`.");
  EXPECT_FALSE(run_task(slot_filled()));
  EXPECT_TRUE(run_task(obs_get_status(state_))->connected);  // opens a new one on demand
}

TEST_F(RealObsOpen, DisconnectTwice) {
  ASSERT_TRUE(run_task(obs_connect(state_, "127.0.0.1", port(), std::nullopt)));
  EXPECT_EQ(run_task(obs_disconnect(state_)), true);
  EXPECT_EQ(run_task(obs_disconnect(state_)), false);
  EXPECT_FALSE(run_task(obs_get_status(state_))->connected);
}

TEST_F(RealObsOpen, RecoversAfterObsRestartsUnderAnOpenSession) {
  ASSERT_TRUE(run_task(obs_connect(state_, "127.0.0.1", port(), std::nullopt)));
  auto since = run_task(obs_get_status(state_))->connected_since;

  // Restarted between two checks: the next check fails on the old session, reopens, and succeeds.
  ASSERT_TRUE(obs_->restart()) << obs_->log_tail();
  // The old session fails on the first request after the restart and a new one is opened in the
  // same call, so the status still shows connected.
  auto after_restart = run_task(obs_get_status(state_));
  EXPECT_TRUE(after_restart->connected);
  // connected_since keeps the time of the original connect when the session is silently replaced.
  EXPECT_EQ(after_restart->connected_since, since);

  // Stopped: connected false with the saved address; back: a fresh connectedSince.
  obs_->stop();
  // With OBS down, status falls back to the saved address and port but reports no connected_since.
  auto down = run_task(obs_get_status(state_));
  EXPECT_FALSE(down->connected);
  EXPECT_EQ(down->ip, "127.0.0.1");
  EXPECT_EQ(down->port, port());
  EXPECT_FALSE(down->connected_since.has_value());
  ASSERT_TRUE(obs_->start()) << obs_->log_tail();
  // Taken before the status call, so a reconnect inside that call must stamp a connected_since at
  // or after it.
  auto before = unix_millis_now();
  auto back = run_task(obs_get_status(state_));
  EXPECT_TRUE(back->connected);
  EXPECT_GE(*back->connected_since, before);
  EXPECT_EQ(run_task(obs_get_scenes(state_))->scenes.size(), kScenes.size());
}

TEST_F(RealObsPassword, ConnectsWithThePassword) {
  auto r = run_task(obs_connect(state_, "127.0.0.1", port(), kPassword));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(run_task(obs_get_status(state_))->connected);
  EXPECT_EQ(run_task(obs_get_scenes(state_))->scenes.size(), kScenes.size());
}

TEST_F(RealObsPassword, WrongOrMissingPasswordGivesObsCloseReason) {
  // Three failures: a wrong password, no password, and the right password with a leading space.
  for (std::optional<std::string> password : {std::optional<std::string>("wrong"), std::optional<std::string>(),
                                              std::optional<std::string>(" " + kPassword)}) {
    auto r = run_task(obs_connect(state_, "127.0.0.1", port(), password));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Authentication failed.");
  }
  // A failed connect leaves nothing saved, so the next disconnect reports false.
  EXPECT_FALSE(run_task(obs_get_status(state_))->connected);
  EXPECT_EQ(run_task(obs_disconnect(state_)), false);
}

}  // namespace
}  // namespace lumo::obs
