/*
 * Tests the Dispatcher, which holds a table of commands built by immediate_command, async_command
 * and deferred_command. For each InvokeCall it finds the command by exact name, decodes the page
 * arguments in order, and injects values such as the app, the calling window, managed state or the
 * responder. Immediate commands answer on the calling thread before dispatch returns. Async
 * commands run as tasks on the Runtime and answer from there, and deferred commands receive the
 * responder and answer whenever they choose. An unknown name makes dispatch return false and sends
 * no answer. RecordingResponder keeps each answer's ok flag, value and thread.
 */
#include "shell/dispatcher.hpp"

#include "shell/fakes.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace lumo::shell {
namespace {

using testing::FakeApp;
using testing::FakeWindow;
using testing::RecordingResponder;

// Shared state injected through state<CounterState>: runs counts how many times handlers actually
// ran, and runtime lets an async handler ask whether it is on a worker.
struct CounterState {
  std::atomic<int> runs{0};
  async::Runtime* runtime = nullptr;
};

struct DispatcherTest : ::testing::Test {
  async::Runtime runtime{2, 1};
  FakeApp app;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>("main");
  std::shared_ptr<CounterState> counter = std::make_shared<CounterState>();

  DispatcherTest() {
    // The counter is managed by the app, which is where state<CounterState> finds it.
    counter->runtime = &runtime;
    app.manage(counter);
  }

  // Sends one call; returns the handler's yes/no and the responder.
  std::pair<bool, std::shared_ptr<RecordingResponder>> call(const Dispatcher& d, std::string name,
                                                            framework::InvokePayload payload = Json::object()) {
    auto responder = std::make_shared<RecordingResponder>();
    InvokeCall c{std::move(name), std::move(payload), window, &app, responder};
    return {d.dispatch(std::move(c)), responder};
  }
};

// Stand-ins of both kinds, with the parameter kinds real commands use.
Result<Json> open_thing(framework::App& app, const std::string& label, double width,
                        std::optional<double> min_width) {
  (void)app;
  // min_width becomes null when minWidth was missing or null.
  return Json::array({label, width, min_width ? Json(*min_width) : Json(nullptr)});
}
Result<bool> where_am_i(framework::Window& w, CounterState& s) {
  ++s.runs;
  return w.label() == "main";
}
Status always_fails() { return fail("không được"); }
Status nothing() { return {}; }

async::Task<Result<Json>> connect(CounterState& s, std::string ip, std::uint16_t port,
                                  std::optional<std::string> password) {
  ++s.runs;
  // The sleep makes the task suspend once, so its answer comes only after it resumes.
  co_await async::sleep_for(std::chrono::milliseconds(1));
  co_return Json::object({{"ip", ip}, {"port", port}, {"password", password ? Json(*password) : Json(nullptr)}});
}

// Globals record where async_where ran, so the test can compare them with the thread of the
// answer.
std::atomic<bool> async_on_worker{false};
std::atomic<std::thread::id> async_thread{};
async::Task<Status> async_where(CounterState& s) {
  async_on_worker = s.runtime->on_worker_thread();
  async_thread = std::this_thread::get_id();
  co_return fail("obs says no");
}

TEST_F(DispatcherTest, ImmediateCommandRunsOnCallingThreadAndAnswersOnce) {
  Dispatcher d({immediate_command("open_thing", open_thing, app_handle, arg<std::string>("label"),
                                  arg<double>("width"), opt_arg<double>("minWidth"))},
               runtime);
  // Extra keys are ignored, and a null minWidth counts as not given.
  auto [known, r] = call(d, "open_thing", Json::parse(R"({"label":"x","width":490,"minWidth":null,"extra":[1]})"));
  EXPECT_TRUE(known);
  // A count of 1 right after dispatch shows the immediate command answered before dispatch
  // returned.
  ASSERT_EQ(r->count(), 1u);  // answered before the handler returned
  auto a = r->wait();
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value, Json::parse(R"(["x",490.0,null])"));
  EXPECT_EQ(a->thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, DecodingStopsAtTheFirstFailureAndTheCommandDoesNotRun) {
  Dispatcher d({immediate_command("where_am_i", where_am_i, calling_window, state<CounterState>),
                immediate_command("open_thing", open_thing, app_handle, arg<std::string>("label"),
                                  arg<double>("width"), opt_arg<double>("minWidth"))},
               runtime);
  // Arguments decode in order and the first failure is the one reported. A missing label is
  // reported even though width is also wrong.
  struct {
    const char* payload;
    const char* error;
  } cases[] = {
      {R"({"label":"x","width":"490"})",
       R"(invalid args `width` for command `open_thing`: invalid type: string "490", expected f64)"},
      {R"({"width":"490"})",
       "invalid args `label` for command `open_thing`: command open_thing missing required key label"},
      {R"({"label":"x","width":1,"minWidth":"1"})",
       R"(invalid args `minWidth` for command `open_thing`: invalid type: string "1", expected f64)"},
  };
  for (const auto& c : cases) {
    auto [known, r] = call(d, "open_thing", Json::parse(c.payload));
    EXPECT_TRUE(known);
    auto a = r->wait();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, Json(c.error));
    EXPECT_EQ(r->count(), 1u);
  }
}

TEST_F(DispatcherTest, InjectedValuesAndResultKinds) {
  Dispatcher d({immediate_command("where_am_i", where_am_i, calling_window, state<CounterState>),
                immediate_command("always_fails", always_fails), immediate_command("nothing", nothing)},
               runtime);
  // where_am_i takes no page arguments, so even a bytes payload is accepted.
  auto [k1, r1] = call(d, "where_am_i", std::vector<std::uint8_t>{1});  // no page arguments: bytes are fine
  EXPECT_TRUE(k1);
  EXPECT_EQ(r1->wait()->value, Json(true));
  EXPECT_EQ(counter->runs, 1);

  auto [k2, r2] = call(d, "always_fails");
  EXPECT_FALSE(r2->wait()->ok);
  EXPECT_EQ(r2->wait()->value, Json("không được"));

  // A successful Status with no value is answered as ok with JSON null.
  auto [k3, r3] = call(d, "nothing");
  EXPECT_TRUE(r3->wait()->ok);
  EXPECT_TRUE(r3->wait()->value.is_null());
}

TEST_F(DispatcherTest, AsyncCommandRunsOnARuntimeWorkerAndAnswersFromThere) {
  Dispatcher d({async_command("obs_connect", connect, state<CounterState>, arg<std::string>("ip"),
                              arg<std::uint16_t>("port"), opt_arg<std::string>("password")),
                async_command("async_where", async_where, state<CounterState>)},
               runtime);
  auto [known, r] = call(d, "obs_connect", Json::parse(R"({"ip":"127.0.0.1","port":4455,"junk":true})"));
  EXPECT_TRUE(known);
  auto a = r->wait();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value.dump(), R"({"ip":"127.0.0.1","port":4455,"password":null})");
  // The answer comes from a runtime thread, not the test thread.
  EXPECT_NE(a->thread, std::this_thread::get_id());
  EXPECT_EQ(counter->runs, 1);

  auto [known2, r2] = call(d, "async_where");
  auto a2 = r2->wait();
  ASSERT_TRUE(a2);
  EXPECT_TRUE(async_on_worker);
  EXPECT_EQ(a2->value, Json("obs says no"));
  // The failure answer comes from the same thread the coroutine ran on.
  EXPECT_EQ(a2->thread, async_thread.load());
}

TEST_F(DispatcherTest, AsyncDecodeFailureIsAnsweredByTheTaskAndTheCommandDoesNotRun) {
  Dispatcher d({async_command("obs_connect", connect, state<CounterState>, arg<std::string>("ip"),
                              arg<std::uint16_t>("port"), opt_arg<std::string>("password"))},
               runtime);
  // Each case fails in decoding; the async command is still answered with a failure, and runs
  // stays 0 because connect never ran.
  const char* cases[][2] = {
      {R"({"ip":"h","port":70000})", "invalid args `port` for command `obs_connect`: invalid value: integer `70000`, expected u16"},
      {R"({"ip":"h","port":-1})", "invalid args `port` for command `obs_connect`: invalid value: integer `-1`, expected u16"},
      {R"({"ip":"h","port":4455.5})", "invalid args `port` for command `obs_connect`: invalid type: floating point `4455.5`, expected u16"},
      {R"({"port":1})", "invalid args `ip` for command `obs_connect`: command obs_connect missing required key ip"},
  };
  for (auto& c : cases) {
    auto [known, r] = call(d, "obs_connect", Json::parse(c[0]));
    EXPECT_TRUE(known);
    auto a = r->wait();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, Json(c[1]));
  }
  EXPECT_EQ(counter->runs, 0);
}

TEST_F(DispatcherTest, DeferredCommandAnswersLaterThroughItsResponder) {
  std::shared_ptr<framework::Responder> held;
  auto later = [&held](std::shared_ptr<framework::Responder> r, double width) {
    EXPECT_EQ(width, 3.0);
    held = std::move(r);
  };
  // The responder is injected, so nothing is answered until the held responder is resolved.
  Dispatcher d({deferred_command("toggle", later, responder, arg<double>("width"))}, runtime);
  auto [known, r] = call(d, "toggle", Json::parse(R"({"width":3})"));
  EXPECT_TRUE(known);
  EXPECT_EQ(r->count(), 0u);
  ASSERT_TRUE(held);
  held->resolve(Json(true));
  EXPECT_EQ(r->wait()->value, Json(true));

  held.reset();
  // A decoding failure is answered by the dispatcher itself, and the operation is never called.
  auto [known2, r2] = call(d, "toggle", Json::parse(R"({"width":"3"})"));
  EXPECT_FALSE(held) << "the operation must not run after a decoding failure";
  EXPECT_EQ(r2->wait()->value,
            Json(R"(invalid args `width` for command `toggle`: invalid type: string "3", expected f64)"));
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  Dispatcher d({immediate_command("nothing", nothing), immediate_command("get_app_version", nothing)}, runtime);
  // Matching is exact: no trimming, no case folding and no prefix stripping, and a near name or a
  // longer name does not match.
  for (const char* name : {"", "Nothing", "NOTHING", "nothin", "nothing ", "get_app_versio", "get_app_version2",
                           "Get_app_version", "plugin:x|nothing"}) {
    auto [known, r] = call(d, name);
    EXPECT_FALSE(known) << name;
    EXPECT_EQ(r->count(), 0u) << name;
  }
  EXPECT_NE(d.find("nothing"), nullptr);
  EXPECT_EQ(d.find("get_app_version")->kind, CommandKind::Immediate);
}

TEST(ProgramCommands, GetAppVersionAnswersTheConfiguredVersion) {
  framework::Context ctx;
  ctx.version = "11.0.0";
  FakeApp app(ctx);
  // invoke_handler builds the program's own table; get_app_version ignores its payload and answers
  // the context's version.
  auto handler = invoke_handler();
  auto r = std::make_shared<RecordingResponder>();
  EXPECT_TRUE(handler(InvokeCall{"get_app_version", Json::object({{"x", 1}}), nullptr, &app, r}));
  ASSERT_EQ(r->count(), 1u);
  EXPECT_EQ(r->wait()->value.dump(), R"("11.0.0")");

  // Names whose modules are not part of the table yet stay unknown.
  auto r2 = std::make_shared<RecordingResponder>();
  EXPECT_FALSE(handler(InvokeCall{"GET_APP_VERSION", Json::object(), nullptr, &app, r2}));
  EXPECT_EQ(r2->count(), 0u);
}

}  // namespace
}  // namespace lumo::shell
