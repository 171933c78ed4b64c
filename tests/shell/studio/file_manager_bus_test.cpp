// open_folder over the freedesktop file manager interface, on a private session bus of our own
// (no service files, so nothing real is ever activated) with a stand-in file manager.
#include "shell/studio/studio.hpp"

#include "shell/studio/studio_fixture.hpp"
#include "support/silent_socket.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <optional>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <mutex>
#include <thread>

namespace {

using lumo::test::slurp;
using lumo::test::spit;
namespace fs = std::filesystem;
namespace studio = lumo::studio;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// A file manager on its own thread and main context that records what it was asked to show.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&, address] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (bus_ == nullptr) {
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        std::lock_guard lock(m);
        ready = true;
        cv.notify_one();
        return;
      }
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      {
        std::lock_guard lock(m);
        ready = true;
      }
      cv.notify_one();
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  bool ok() const { return loop_ != nullptr; }
  ~FakeFileManager() {
    if (!loop_) {
      thread_.join();
      return;
    }
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    const gchar** uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(^a&s&s)", &uris, &startup);
    std::string call = method;
    for (auto u = uris; u && *u; ++u) call += std::string(" ") + *u;
    g_free(uris);
    {
      auto* me = static_cast<FakeFileManager*>(self);
      std::lock_guard lock(me->mutex_);
      me->calls_.push_back(call);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FileManagerBus : public lumo::test::StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon not installed";
    spit(root_ / "bus.conf",
         "<busconfig><type>session</type><listen>unix:tmpdir=" + root_.string() +
             "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>" +
             (deaf_ ? std::string("<allow send_destination=\"*\"/>")
                    : std::string("<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>")) +
             "<allow own=\"*\"/></policy></busconfig>");
    const std::string cmd = "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file='" +
                            (root_ / "bus.conf").string() + "'";
    FILE* out = ::popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[512];
    if (std::fgets(line, sizeof line, out)) address_ = line;
    if (std::fgets(line, sizeof line, out)) daemon_pid_ = std::atoi(line);
    ::pclose(out);
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    ASSERT_FALSE(address_.empty());
    ASSERT_GT(daemon_pid_, 0);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    // xdg-open must not be reached while a file manager answers.
    log_ = root_ / "xdg-open.log";
    spit(root_ / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + log_.string() + "'\n");
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    if (daemon_pid_ > 0) {
      // The daemon removes its socket as it exits; let it finish before the folder goes.
      ::kill(daemon_pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::kill(daemon_pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    StudioFixture::TearDown();
  }

  // The xdg-open log once it holds `n` whole lines (the stand-in runs on its own, not waited for;
  // the shell creates the file before the line is written).
  std::string xdg_open_log(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string log = slurp(log_);
      if (std::size_t(std::count(log.begin(), log.end(), '\n')) >= n || std::chrono::steady_clock::now() > deadline)
        return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool deaf_ = false;  // a bus that accepts the connection but never delivers its replies
  std::string address_;
  pid_t daemon_pid_ = 0;
  fs::path log_;
};

TEST_F(FileManagerBus, AsksTheFileManagerToShowItemsAndFolders) {
  spit(loki_ / "sub" / "name.png", "png");
  FakeFileManager fm(address_);
  ASSERT_TRUE(fm.ok());
  // The file manager is asked in the background: wait for each request before the next one.
  const auto asked = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fm.calls().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fm.calls().size() >= n;
  };
  ASSERT_TRUE(studio::open_folder("sub/name.png"));
  ASSERT_TRUE(asked(1));
  ASSERT_TRUE(studio::open_folder("sub"));
  ASSERT_TRUE(asked(2));
  ASSERT_TRUE(studio::open_folder(""));
  ASSERT_TRUE(asked(3));
  const std::string uri = "file://" + loki_.string();
  EXPECT_EQ(fm.calls(), (std::vector<std::string>{"ShowItems " + uri + "/sub/name.png", "ShowFolders " + uri + "/sub",
                                                  "ShowFolders " + uri + "/"}));
  EXPECT_FALSE(fs::exists(log_));
}

class DeafBus : public FileManagerBus {
 protected:
  DeafBus() { deaf_ = true; }
};

TEST_F(FileManagerBus, FallsBackToXdgOpenWithoutAFileManager) {
  spit(loki_ / "sub" / "name.png", "png");
  ASSERT_TRUE(studio::open_folder("sub/name.png"));
  EXPECT_EQ(xdg_open_log(1), loki_.string() + "/sub\n");
}

}  // namespace

namespace {

TEST_F(DeafBus, FallsBackToXdgOpen) {
  ASSERT_TRUE(studio::open_folder(""));
  EXPECT_EQ(xdg_open_log(1), loki_.string() + "/\n");
}

}  // namespace

namespace {

// A session bus of the test's own that takes every connection and never says a word, not even
// during authentication.
class SilentBus : public lumo::test::StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    bus_.emplace(root_ / "silent-bus");
    ASSERT_TRUE(bus_->ok());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "silent-bus").string()).c_str(), 1);

    log_ = root_ / "xdg-open.log";
    spit(root_ / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + log_.string() + "'\n");
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    bus_.reset();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    StudioFixture::TearDown();
  }

  // The recorded xdg-open calls, sorted, once `n` have arrived.
  std::vector<std::string> opened(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::vector<std::string> lines;
      std::istringstream in(slurp(log_));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= n || std::chrono::steady_clock::now() > deadline) {
        std::sort(lines.begin(), lines.end());
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::optional<lumo::test::SilentSocket> bus_;
  fs::path log_;
};

// Neither call waits for the bus (a wait there would never end: the bus does not even finish the
// connection's authentication); each gives up on it in the background and falls back to xdg-open.
TEST_F(SilentBus, CallsReturnWithoutWaitingAndFallBackToXdgOpen) {
  spit(loki_ / "sub" / "name.png", "png");
  ASSERT_TRUE(studio::open_folder("sub/name.png"));
  ASSERT_TRUE(studio::open_folder(""));
  EXPECT_EQ(opened(2), (std::vector<std::string>{loki_.string() + "/", loki_.string() + "/sub"}));
  EXPECT_EQ(bus_->connections(), 2u) << "both requests went to the bus first";
}

}  // namespace
