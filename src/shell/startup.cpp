/*
 * Assembles and runs the application. run_program registers the managed states, the
 * global-shortcut and single-instance plugins, the setup hook and the invoke handler. It then
 * builds the context on a large-stack thread and hands it to the builder's run. During the run,
 * app_setup creates "main", starts the backup agent, opens and scripts the splash window, and
 * detaches a thread that later asks the main thread to show "main" and close the splash. Each
 * failure shown here ends as status 101.
 */
#include "shell/startup.hpp"

#include "common/url/url.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/single_instance.hpp"
#include "obs/state.hpp"
#include "shell/dispatcher.hpp"
#include "shell/hotkeys/hotkeys.hpp"
#include "shell/splash.hpp"
#include "webcast_backup/agent/agent.hpp"
#include "webcast_backup/state.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace lumo::shell {

namespace {

// 8 MiB; the failure text in build_context_on_big_stack names this size, so the two change
// together.
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<Result<framework::Context>()>* build;
  // Read by the joining thread after pthread_join, so only the worker writes it while the worker
  // runs.
  Result<framework::Context> result = fail("context was not built");
};

void* run_context_job(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->result = fail(e.what());
  }
  return nullptr;
}

}  // namespace

Result<framework::Context> build_context_on_big_stack(const std::function<Result<framework::Context>()>& build) {
  ContextJob job{&build};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  // The && skips pthread_create when setting the stack size fails; started is false in either
  // case.
  const bool started = pthread_attr_setstacksize(&attr, kContextStackSize) == 0 &&
                       pthread_create(&thread, &attr, run_context_job, &job) == 0;
  // Destroyed whether or not the thread started; POSIX lets attributes be destroyed after
  // pthread_create without affecting the created thread.
  pthread_attr_destroy(&attr);
  if (!started) return fail("unable to create thread with 8MiB stack");
  // Joining makes the call synchronous, which job needs: it lives on this stack and must outlive
  // the worker's writes.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

int run_program(const ProgramConfig& config) {
  // Created first: the backup commands reach it as managed state, the background agent through a
  // second handle of the same record.
  backup::WebcastBackupState backup_state;

  framework::Builder builder;  // draws this run's invoke key

  // Managed states, in this order: ObsState, GlobalHotkeyState, WebcastBackupState.
  builder.manage(std::make_shared<obs::ObsState>());
  builder.manage(std::make_shared<hotkeys::GlobalHotkeyState>());
  builder.manage(std::make_shared<backup::WebcastBackupState>(backup_state));

  builder.plugin(std::make_unique<framework::GlobalShortcutPlugin>(hotkeys::on_global_shortcut));
  builder.plugin(std::make_unique<framework::SingleInstancePlugin>(focus_main_window));
  // The agent has its own handle to the backup record; nothing waits for it or stops it.
  auto start_agent = [backup_state] { async::Runtime::global().spawn([backup_state] { return backup::backup_agent_loop(backup_state); }); };
  // config is captured by reference, so it must outlive builder.run; start_agent is captured by
  // copy into the hook.
  builder.setup([&config, start_agent](framework::App& app) { return app_setup(app, config, start_agent); });
  builder.invoke_handler(invoke_handler());

  auto context = build_context_on_big_stack(config.build_context);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  return builder.run(std::move(*context));
}

int program_main(const ProgramConfig& config) {
  try {
    return run_program(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fatal: unknown failure\n");
  }
  return 101;
}

Status create_main_window(framework::App& app) {
  // An existing "main" makes this a no-op, so a second setup does not build a second window.
  if (app.get_window(main_label)) return {};
  for (const auto& entry : app.context().windows) {
    // Only the first entry labelled "main" is built; the loop returns after it whether or not
    // building succeeded.
    if (entry.label != main_label) continue;
    auto built = app.build_window(entry);
    if (!built) return fail(built.error());
    return {};
  }
  return fail("missing main config");
}

Status app_setup(framework::App& app, const ProgramConfig& config, const std::function<void()>& start_agent) {
  if (auto made = create_main_window(app); !made) return made;
  if (start_agent) start_agent();

  // The parse result is used only to fail setup when splash_page does not parse.
  auto page = url::parse(splash_page);
  if (!page) return fail("invalid splash url");
  auto splash = app.build_window(splash_window_config());
  if (!splash) return fail(splash.error());
  (void)(*splash)->eval(splash_script(config.splash_video_url));
  if (!config.extra_splash_script.empty()) (void)(*splash)->eval(config.extra_splash_script);

  // std::thread's constructor throws std::system_error when it cannot start a thread. The detached
  // thread holds app by reference and touches windows only through run_on_main_thread.
  try {
    std::thread([&app, delay = config.splash_delay] { splash_switch(app, delay); }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

void splash_switch(framework::App& app, std::chrono::milliseconds delay) {
  // Sleeps on the hand-over thread, so the event loop keeps running during the delay.
  std::this_thread::sleep_for(delay);
  // Independent requests: a missing "main" does not keep the splash open, nor the reverse.
  app.run_on_main_thread([&app] {
    if (auto main = app.get_window(main_label)) {
      (void)main->show();
      (void)main->set_focus();
    }
  });
  app.run_on_main_thread([&app] {
    if (auto splash = app.get_window(splash_label)) (void)splash->close();
  });
}

void focus_main_window(framework::App& app, std::vector<std::string> args, std::string cwd) {
  (void)args;
  (void)cwd;
  // Nothing happens when "main" is gone. Each result is ignored, so a failed unminimize still lets
  // focus be tried.
  auto main = app.get_window(main_label);
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

}  // namespace lumo::shell
