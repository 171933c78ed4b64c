// End-to-end: the framework probe (tests/framework/probe) under a private X session.
#include "support/scratch_folder.hpp"
#include "support/x11_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using lumo::test::Process;
using lumo::test::X11Session;
using namespace std::chrono_literals;

constexpr auto kLong = 90s;  // generous: the machine may be busy

std::optional<Process> start_probe(const X11Session& x, std::vector<std::string> args,
                                   const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), LUMO_FRAMEWORK_PROBE);
  return x.spawn(args, env);
}

// Reads every line until the probe ends; returns the lines and its exit status.
std::pair<std::vector<std::string>, std::optional<int>> finish(Process& p) {
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + kLong;
  while (auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
    lines.push_back(*line);
  return {lines, p.wait(10s)};
}

std::map<std::string, std::string> reports(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const auto& l : lines) {
    if (!l.starts_with("REPORT ")) continue;
    auto rest = l.substr(7);
    auto sp = rest.find(' ');
    out[rest.substr(0, sp)] = sp == std::string::npos ? "" : rest.substr(sp + 1);
  }
  return out;
}

TEST(FrameworkEndToEnd, PageCallsAreAnsweredRefusedOrIgnored) {
  X11Session x({.window_manager = false});
  ASSERT_TRUE(x.ok()) << x.error();
  auto p = start_probe(x, {"invoke"});
  ASSERT_TRUE(p);
  auto [lines, status] = finish(*p);
  auto r = reports(lines);
  EXPECT_EQ(r["echo"], R"({"ok":{"b":1,"a":"ư"}})");
  EXPECT_EQ(r["bytes"], R"({"ok":[1,2,255]})");
  EXPECT_EQ(r["later"], R"({"ok":"from another thread"})");
  EXPECT_EQ(r["failing"], R"({"err":"lỗi: thử"})");
  EXPECT_EQ(r["failing-odd"], R"({"err":"a\u0000b� \"q\""})");
  EXPECT_EQ(r["dropped"], R"({"err":"command drop was not answered"})");
  EXPECT_EQ(r["values"], R"({"ok":[null,true,false,0,0,1.5,9223372036854776000,18446744073709552000,null,null,"",)"
                         R"("ư 🎉","a\u0000b","x�y",{"__proto__":1,"b":[1,{"c":null}]},[],{}]})");
  EXPECT_EQ(r["values-kinds"], R"([true,true,["__proto__","b"],true,3])");
  EXPECT_EQ(r["missing"], R"({"err":"Command nope not found"})");
  EXPECT_EQ(r["opener"], R"({"err":"Command plugin:opener|open_address not found"})");
  EXPECT_EQ(r["shortcut"], R"({"err":"Command plugin:global-shortcut|register not allowed by ACL"})");
  EXPECT_EQ(r["title"], R"({"ok":"probe main"})");
  EXPECT_EQ(r["size"], R"({"ok":{"width":400,"height":300}})");
  EXPECT_EQ(r["notgranted"], R"({"err":"Command plugin:window|set_title not allowed by ACL"})");
  EXPECT_EQ(r["frame"], R"({"ok":{"from":"frame"}})");  // any frame of the page reaches the channel
  EXPECT_EQ(r["channel"], R"("undefined")");  // a page has nothing to post its own calls to
  EXPECT_EQ(r["refused"], R"({"err":"Command echo not allowed by ACL"})");  // label not granted
  EXPECT_EQ(r["foreign"], R"({"err":"Command echo not allowed by ACL"})");  // granted label, foreign page
  // Sent to a granted page by the native side; until that page commits the old one stays refused.
  EXPECT_EQ(r["leaving"], R"({"err":"Command echo not allowed by ACL"})");
  EXPECT_FALSE(r.contains("leaked")) << r["leaked"];
  EXPECT_EQ(r["granted"], R"({"ok":{"x":3}})");                           // same window after navigating
  EXPECT_EQ(r["main-closing"], "true");
  EXPECT_FALSE(r.contains("page-error")) << r["page-error"];
  // The main page closed itself last: the process ends with 0.
  EXPECT_EQ(status, 0);
  if (HasFailure())
    for (const auto& l : lines) std::printf("probe: %s\n", l.c_str());
}

// An answer given 14 s after its call, with no other message for 12 s of that (long enough for the
// engine to let idle script contexts go), still reaches its page, beside a flood of later calls.
TEST(FrameworkEndToEnd, LateAnswerOutlivesTheIdleScriptContext) {
  X11Session x({.window_manager = false});
  ASSERT_TRUE(x.ok()) << x.error();
  auto p = start_probe(x, {"late"});
  ASSERT_TRUE(p);
  auto [lines, status] = finish(*p);
  auto r = reports(lines);
  EXPECT_EQ(r["held"], R"({"ok":"giữ lâu"})");
  EXPECT_EQ(r["flood"], R"({"wrong":0,"calls":true})");
  EXPECT_FALSE(r.contains("page-error")) << r["page-error"];
  EXPECT_EQ(status, 0);
}

TEST(FrameworkEndToEnd, CloseIsDeferredAndTheLabelFreesOnceGone) {
  X11Session x({.window_manager = false});
  ASSERT_TRUE(x.ok()) << x.error();
  auto p = start_probe(x, {"close"});
  ASSERT_TRUE(p);
  auto [lines, status] = finish(*p);
  EXPECT_THAT(lines, testing::ElementsAre("close ok", "after-close exists=1 closed=0",
                                          "rebuild-at-once a window with label `b` already exists",
                                          "gone closed=1 show=error: window is closed", "rebuilt ok", "windows 2"));
  EXPECT_EQ(status, 0);
}

// A window command that waits on a window closed meanwhile answers, and the one after it, started
// while the window is being destroyed, finds the window closed: nothing of it runs on a half-gone
// window (nor leaves a timer behind it).
TEST(FrameworkEndToEnd, CommandAfterOneWaitingOnAClosedWindowFindsItClosed) {
  X11Session x({.window_manager = false});
  ASSERT_TRUE(x.ok()) << x.error();
  auto p = start_probe(x, {"close-while-waiting"});
  ASSERT_TRUE(p);
  auto [lines, status] = finish(*p);
  EXPECT_THAT(lines, testing::ElementsAre("closing ok", "first 0", "second window is closed"));
  EXPECT_EQ(status, 0);
}

// GTK drops a delete request while another window holds a grab (an open popup menu or select list
// anywhere in the program); the program's close request does not depend on that.
TEST(FrameworkEndToEnd, CloseRequestClosesWhileAnotherWindowHoldsAGrab) {
  X11Session x({.window_manager = false});
  ASSERT_TRUE(x.ok()) << x.error();
  auto p = start_probe(x, {"close-under-grab"});
  ASSERT_TRUE(p);
  auto [lines, status] = finish(*p);
  EXPECT_THAT(lines, testing::ElementsAre("close ok", "b gone"));
  EXPECT_EQ(status, 0);
}

TEST(FrameworkEndToEnd, MaximizeAndMinimizeUnderAWindowManager) {
  X11Session x({.window_manager = true});
  ASSERT_TRUE(x.ok()) << x.error();
  auto p = start_probe(x, {"maximize"});
  ASSERT_TRUE(p);
  auto [lines, status] = finish(*p);
  EXPECT_THAT(lines, testing::ElementsAre("maximized 1 1", "restored 0", "fixed-maximized 1 resizable=0",
                                          "fixed-restored 0", "fixed-size 400x300", "minimized 1"));
  EXPECT_EQ(status, 0);
}

TEST(FrameworkEndToEnd, SecondStartHandsOverAndExits) {
  X11Session x({.window_manager = false});
  ASSERT_TRUE(x.ok()) << x.error();
  std::string id = "com.example.probe-" + std::to_string(getpid());
  auto first = start_probe(x, {"single", id});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_for_line("ready", kLong));

  auto second = start_probe(x, {"single", id, "one", "two words"});
  ASSERT_TRUE(second);
  auto [second_lines, second_status] = finish(*second);
  EXPECT_EQ(second_status, 0);
  EXPECT_THAT(second_lines, testing::IsEmpty());  // it never got as far as its setup

  auto handover = first->wait_for_line("handover", kLong);
  ASSERT_TRUE(handover);
  EXPECT_THAT(*handover, testing::HasSubstr("[single][" + id + "][one][two words]"));
  EXPECT_EQ(first->wait(kLong), 0);
}

TEST(FrameworkEndToEnd, GlobalShortcutReachesTheHandler) {
  X11Session x({.window_manager = false});
  ASSERT_TRUE(x.ok()) << x.error();
  auto p = start_probe(x, {"shortcut"});
  ASSERT_TRUE(p);
  std::vector<std::string> lines;
  ASSERT_TRUE(p->wait_for_line("registered", kLong, &lines));
  EXPECT_THAT(lines, testing::ElementsAre("unregister-unknown error: hotkey <Alt>b is not registered",
                                          "register-b ok", "unregister-b ok",
                                          "twice ok error: hotkey <Alt>a is already registered", "registered 10"));
  // CapsLock on must not swallow the key.
  ASSERT_TRUE(lumo::test::run_capture({"xdotool", "key", "Caps_Lock"}, x.environment()));
  // Pressed again until the handler reports a press, within the generous limit.
  std::optional<std::string> pressed;
  for (auto deadline = std::chrono::steady_clock::now() + kLong; !pressed && std::chrono::steady_clock::now() < deadline;) {
    lumo::test::run_capture({"xdotool", "key", "alt+a"}, x.environment());
    pressed = p->wait_for_line("pressed", 2s);
  }
  ASSERT_TRUE(pressed);
  EXPECT_EQ(*pressed, "pressed KeyA 4 down");
  EXPECT_EQ(p->wait(kLong), 0);
}

std::string pixel(const X11Session& x, const std::filesystem::path& png, int px, int py) {
  auto out = lumo::test::run_capture(
      {"convert", png.string(), "-format", "%[pixel:p{" + std::to_string(px) + "," + std::to_string(py) + "}]", "info:"},
      x.environment());
  std::string v = out.value_or("?");
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

TEST(FrameworkEndToEnd, TransparentWindowShowsWhatIsBehindIt) {
  X11Session x({.window_manager = false, .compositor = true, .screen = "800x600x24"});
  ASSERT_TRUE(x.ok()) << x.error();
  auto p = start_probe(x, {"transparent"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for_line("ready", kLong));
  // 400x300, centred on 800x600: the window spans (200,150)-(600,450); the square its top left.
  // The page is on the screen once the compositor shows the square.
  auto png = x.root() / "shot.png";
  auto square_shown = [&] {
    return x.screenshot(png) && (pixel(x, png, 250, 200) == "srgb(255,0,0)" || pixel(x, png, 250, 200) == "red");
  };
  bool shown = false;
  for (auto deadline = std::chrono::steady_clock::now() + kLong; !shown && std::chrono::steady_clock::now() < deadline;)
    if (!(shown = square_shown())) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(shown) << pixel(x, png, 250, 200);
  std::string root = pixel(x, png, 5, 5);
  EXPECT_EQ(pixel(x, png, 450, 350), root);  // transparent page over the root
  EXPECT_NE(pixel(x, png, 250, 200), root);  // the red square is drawn
  EXPECT_THAT(pixel(x, png, 250, 200), testing::AnyOf("srgb(255,0,0)", "red"));
}

TEST(FrameworkEndToEnd, StartUpFailuresExitWith101) {
  X11Session x({.window_manager = false});
  ASSERT_TRUE(x.ok()) << x.error();
  for (const char* mode : {"setup-fails", "twice-managed"}) {
    SCOPED_TRACE(mode);
    auto p = start_probe(x, {mode});
    ASSERT_TRUE(p);
    EXPECT_EQ(finish(*p).second, 101);
  }
}

// The page-bridge extension is looked for beside an installed program, and in the build tree only
// for a program inside it: a copy elsewhere without the extension cannot start, and one with the
// extension in its lib folder works.
TEST(FrameworkEndToEnd, PageExtensionIsFoundBesideTheProgramOnly) {
  namespace fs = std::filesystem;
  X11Session x({.window_manager = false});
  ASSERT_TRUE(x.ok()) << x.error();
  lumo::test::ScratchFolder prefix("lumo-install");
  ASSERT_FALSE(prefix.path.empty());
  fs::create_directories(prefix.path / "bin");
  const fs::path program = prefix.path / "bin" / "framework_probe";
  fs::copy_file(LUMO_FRAMEWORK_PROBE, program);

  auto bare = x.spawn({program.string(), "invoke"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(finish(*bare).second, 101);

  const fs::path dir = prefix.path / LUMO_PAGE_EXTENSION_SUBDIR;
  fs::create_directories(dir);
  fs::copy_file(LUMO_PAGE_EXTENSION_MODULE, dir / fs::path(LUMO_PAGE_EXTENSION_MODULE).filename());
  auto installed = x.spawn({program.string(), "invoke"});
  ASSERT_TRUE(installed);
  auto [lines, status] = finish(*installed);
  EXPECT_EQ(reports(lines)["echo"], R"({"ok":{"b":1,"a":"ư"}})");
  EXPECT_EQ(status, 0);
}

}  // namespace
