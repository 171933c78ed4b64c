// The framework commands granted to the main page, called from it in the real program: the window
// commands the framework carries answer, the other granted names find no handler, and names outside
// the grants are refused.
#include "driven_program.hpp"

namespace {

using lumo::test::e2e::DrivenProgram;
using lumo::test::e2e::Json;
using lumo::test::e2e::poll;

using GrantsE2E = DrivenProgram;

// The answer waits only a moment for the window manager, which may take longer on a busy machine.
TEST_F(GrantsE2E, GrantedToggleMaximizeRunsAndTogglesBack) {
  const auto maximized_becomes = [&](bool want) {
    return poll([&] { return driver.call("main", "plugin:window|is_maximized") == ok(want); }, kLong);
  };
  EXPECT_EQ(driver.call("main", "plugin:window|toggle_maximize"), ok(nullptr));
  EXPECT_TRUE(maximized_becomes(true));
  EXPECT_EQ(driver.call("main", "plugin:window|toggle_maximize"), ok(nullptr));
  EXPECT_TRUE(maximized_becomes(false));
}

TEST_F(GrantsE2E, GrantedNamesWithoutHandlerAreNotFoundAndOthersAreRefused) {
  for (const char* name : {"plugin:app|version", "plugin:event|emit", "plugin:path|resolve_directory",
                           "plugin:webview|toggle_devtools", "plugin:window|theme", "plugin:window|cursor_position",
                           "plugin:window|create", "plugin:opener|reveal_in_folder"})
    EXPECT_EQ(driver.call("main", name), err(std::string("Command ") + name + " not found")) << name;
  EXPECT_EQ(driver.run("main", "return await window.__LUMO__.opener.openAddress('http://127.0.0.1:9/');"),
            err("Command plugin:opener|open_address not found"));
  for (const char* name : {"plugin:window|hide", "plugin:window|internal_toggle_maximize", "plugin:window|set_title",
                           "plugin:global-shortcut|register"})
    EXPECT_EQ(driver.call("main", name), err(std::string("Command ") + name + " not allowed by ACL")) << name;
}

}  // namespace
