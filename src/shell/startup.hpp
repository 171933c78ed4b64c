// The program's start and end: assembling the application, the setup hook that opens "main" and
// the splash window, the timed hand-over from splash to main, and the single-instance callback.
#pragma once

#include "common/result.hpp"
#include "framework/app.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace lumo::shell {

inline constexpr std::string_view main_label = "main";
inline constexpr std::chrono::milliseconds standard_splash_delay{2600};

// What start-up takes from the configuration build that is linked in.
struct ProgramConfig {
  // Builds the application context; runs on its own thread with an 8 MiB stack.
  std::function<Result<framework::Context>()> build_context;
  std::string splash_video_url;
  // Run in the splash page after the splash script (test builds only; empty otherwise).
  std::string extra_splash_script;
  std::chrono::milliseconds splash_delay = standard_splash_delay;
};

// The process entry: runs `run_program`, and turns an exception that escapes it into status 101.
int program_main(const ProgramConfig& config);

// Assembles the application in its fixed order and runs the event loop; returns the exit status
// (0 after the last window closed, 101 for every start-up failure).
int run_program(const ProgramConfig& config);

// Builds the context on a thread with an 8 MiB stack and waits for it.
Result<framework::Context> build_context_on_big_stack(const std::function<Result<framework::Context>()>& build);

// The setup hook: "main" (hidden), then `start_agent` (the background backup agent), then the
// splash window and its script, and the hand-over thread.
Status app_setup(framework::App& app, const ProgramConfig& config, const std::function<void()>& start_agent = {});

// Builds "main" from the configuration's first "main" entry unless it exists; "missing main config"
// when there is none.
Status create_main_window(framework::App& app);

// Body of the hand-over thread: after `delay`, show and focus "main", ask the splash window to
// close. The window requests go to the main thread; their results are dropped.
void splash_switch(framework::App& app, std::chrono::milliseconds delay = standard_splash_delay);

// The single-instance callback (main thread): show, unminimize and focus "main". The second start's
// arguments and working folder are not used.
void focus_main_window(framework::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace lumo::shell
