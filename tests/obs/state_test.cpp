/*
 * Tests of obs_call and obs_request. obs_call sends one request on an open session and waits for
 * its matching response. obs_request runs a request through a shared ObsState: it needs a saved
 * config, opens or reuses the session cached in the connection slot, and retries once on a new
 * session after a failure. FakeObs answers each request through a callback given the request and
 * the connection number, counted from 1. It also records connections, requests, received texts and
 * whether each connection ended with a close frame. save_config fills the config before
 * obs_request is called, and slot_filled tells whether a session stays cached.
 */
#include "obs/state.hpp"

#include "fake_obs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

namespace lumo::obs {
namespace {

using namespace std::chrono_literals;
using testing::FakeObs;
using testing::run_task;
using testing::ScriptConnection;

// Opens with no password; a failure is reported through EXPECT, with the error text.
ObsSession open_session(std::uint16_t port) {
  auto s = run_task(obs_open_session(ObsConfig{"127.0.0.1", "", port}));
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return std::move(*s);
}

// Builds an op 7 message with any d, so a case can send a response whose status is missing or
// malformed.
Json with_d(const Json& request, Json d) {
  (void)request;
  return Json{{"op", 7}, {"d", std::move(d)}};
}

struct CallCase {
  const char* name;
  std::function<Json(const Json& request)> answer;
  std::optional<Json> value;
  std::string error;
};

class ObsCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(ObsCall, ReadsTheMatchingResponse) {
  FakeObs obs([&](const Json& req, int) -> std::optional<Json> { return GetParam().answer(req); });
  auto session = open_session(obs.port());
  // Each case sends one request and checks either the returned value or the error against the
  // table.
  auto got = run_task(obs_call(session, "GetVersion", Json::object()));
  if (GetParam().value) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), GetParam().value->dump());
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), GetParam().error);
  }
}

const Json kOk = {{"result", true}, {"code", 100}};
// Reads the id the client put in the request, so hand-built responses can match it.
std::string id_of(const Json& req) { return req["d"]["requestId"]; }

// responseData is returned as given. A missing one gives an empty object, while an explicit null
// stays null. A failed status returns its comment as the error, even an empty one. A missing
// requestStatus, or a result that is not a boolean, gives the fixed unknown-error text.
INSTANTIATE_TEST_SUITE_P(
    Responses, ObsCall,
    ::testing::Values(
        CallCase{"Data", [](const Json& r) { return ScriptConnection::response(r, true, Json{{"v", "5.1.0"}}); },
                 Json{{"v", "5.1.0"}}, ""},
        CallCase{"NoResponseData", [](const Json& r) { return ScriptConnection::response(r, true, std::nullopt); },
                 Json::object(), ""},
        CallCase{"NullResponseData", [](const Json& r) { return ScriptConnection::response(r, true, Json(nullptr)); },
                 Json(nullptr), ""},
        CallCase{"Comment", [](const Json& r) { return ScriptConnection::response(r, false, std::nullopt, "boom"); },
                 std::nullopt, "boom"},
        CallCase{"EmptyComment", [](const Json& r) { return ScriptConnection::response(r, false, std::nullopt, ""); },
                 std::nullopt, ""},
        CallCase{"NoStatus", [](const Json& r) { return with_d(r, {{"requestId", id_of(r)}}); }, std::nullopt,
                 "OBS trả về lỗi không xác định."},
        CallCase{"ResultAsText",
                 [](const Json& r) {
                   return with_d(r, {{"requestId", id_of(r)}, {"requestStatus", {{"result", "true"}, {"comment", 1}}}});
                 },
                 std::nullopt, "OBS trả về lỗi không xác định."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObsCallSkips, OtherMessagesAndOtherIds) {
  // Before the real answer: an event, a response for another id, the id in upper case, a
  // response without "d", and a non-object.
  lumo::testing::ScriptServer server([](ScriptConnection& c) {
    // Completes the hello and Identify exchange before the test's own request arrives.
    auto identify = c.open_session();
    auto req = c.read_json().value();
    std::string id = req["d"]["requestId"];
    std::string upper = id;
    // The upper-case copy shows that request ids are compared case-sensitively.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c.send_json({{"op", 5}, {"d", {{"eventType", "X"}}}});
    c.send_json({{"op", 7}, {"d", {{"requestId", "other"}, {"requestStatus", kOk}, {"responseData", 1}}}});
    c.send_json({{"op", 7}, {"d", {{"requestId", upper}, {"requestStatus", kOk}, {"responseData", 2}}}});
    // A response with no d, and the array below, are skipped rather than failing the call.
    c.send_json({{"op", 7}});
    c.send_text("[7]");
    // Only this message matches the request id, and its data 3 is what obs_call must return.
    c.send_json(ScriptConnection::response(req, true, Json(3)));
    c.read();
  });
  auto session = open_session(server.port());
  auto got = run_task(obs_call(session, "GetVersion", Json::object()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Json(3));
}

TEST(ObsCallWithoutData, ChecksTheWholeAnswerButKeepsNoData) {
  // The answers in turn: data the caller does not keep, then data that is not JSON.
  lumo::testing::ScriptServer server([](ScriptConnection& c) {
    c.open_session();
    auto first = c.read_json().value();
    c.send_json(ScriptConnection::response(first, true, Json{{"availableRequests", {"GetVersion", "GetStats"}}}));
    auto second = c.read_json().value();
    c.send_text(R"({"op":7,"d":{"requestId":")" + id_of(second) +
                R"(","requestStatus":{"result":true,"code":100},"responseData":{"a":[1,}]}}})");
    c.read();
  });
  auto session = open_session(server.port());
  // With ResponseData::drop the data is not kept and the result is an empty object, but the whole
  // message is still parsed.
  auto kept = run_task(obs_call(session, "GetVersion", Json::object(), ResponseData::drop));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, Json::object());
  auto damaged = run_task(obs_call(session, "GetVersion", Json::object(), ResponseData::drop));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("OBS trả về JSON lỗi: [json.exception.parse_error.101]")) << damaged.error();
}

// Each call sends an op 6 request with a new id, and the exact text of the request is fixed.
TEST(ObsCallRequest, HasTheFixedShapeAndAFreshUuid) {
  FakeObs obs(FakeObs::succeed());
  auto session = open_session(obs.port());
  ASSERT_TRUE(run_task(obs_call(session, "SetCurrentProgramScene", Json{{"sceneName", "A"}})));
  ASSERT_TRUE(run_task(obs_call(session, "GetVersion", Json::object())));
  auto requests = obs.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string id1 = requests[0]["d"]["requestId"], id2 = requests[1]["d"]["requestId"];
  EXPECT_NE(id1, id2);
  // A lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(id1, uuid)) << id1;
  // received()[0] is the Identify, so index 1 is the first request; its keys appear in the order
  // requestType, requestId, requestData.
  EXPECT_EQ(obs.received()[1].text,
            R"({"op":6,"d":{"requestType":"SetCurrentProgramScene","requestId":")" + id1 +
                R"(","requestData":{"sceneName":"A"}}})");
}

async::Task<void> save_config(ObsState& s, std::uint16_t port) {
  // Writes the config under its lock; obs_request fails at once while the config is unset.
  auto cfg = co_await s.config.lock();
  *cfg = ObsConfig{"127.0.0.1", "", port};
}

async::Task<bool> slot_filled(ObsState& s) {
  auto slot = co_await s.connection.lock();
  co_return slot->has_value();
}

// With no saved config, obs_request fails before it touches the connection slot. Holding the slot
// lock here proves that, since waiting on the slot would deadlock.
TEST(ObsRequest, WithoutSettingsFailsAtOnceEvenWhileTheSlotIsHeld) {
  ObsState state;
  auto got = run_task([&]() -> async::Task<Result<Json>> {
    auto held = co_await state.connection.lock();  // would deadlock if the slot were awaited
    co_return co_await obs_request(state, "GetVersion", Json::object());
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Chưa kết nối OBS. Hãy bấm CONNECT OBS trước.");
}

TEST(ObsRequest, OpensOnceAndReusesTheSession) {
  FakeObs obs(FakeObs::succeed(Json{{"n", 1}}));
  ObsState state;
  run_task(save_config(state, obs.port()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_task(obs_request(state, "GetVersion", Json::object())));
  // All three requests go through one connection, and the session stays cached afterwards.
  EXPECT_EQ(obs.connections(), 1);
  EXPECT_TRUE(run_task(slot_filled(state)));
}

// Connection 1 refuses. obs_request drops that session and retries once on connection 2, with a
// new request id, and the second session stays cached.
TEST(ObsRequest, RetriesOnceOnANewSessionAfterARefusal) {
  FakeObs obs([](const Json& req, int conn) -> std::optional<Json> {
    if (conn == 1) return ScriptConnection::response(req, false, std::nullopt, "first");
    return ScriptConnection::response(req, true, Json{{"conn", conn}});
  });
  ObsState state;
  run_task(save_config(state, obs.port()));
  auto got = run_task(obs_request(state, "GetSceneList", Json::object()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["conn"], 2);
  auto requests = obs.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["d"]["requestId"], requests[1]["d"]["requestId"]);
  EXPECT_TRUE(run_task(slot_filled(state)));
  // The first session was dropped without a close frame.
  auto closes = obs.close_frames();
  ASSERT_GE(closes.size(), 1u);
  EXPECT_FALSE(closes[0]);
}

// When both attempts are refused, the error is the second comment, only two connections are made,
// and no session stays cached.
TEST(ObsRequest, TwoRefusalsGiveTheSecondCommentAndLeaveNoSession) {
  FakeObs obs([](const Json& req, int conn) -> std::optional<Json> {
    return ScriptConnection::response(req, false, std::nullopt, conn == 1 ? "one" : "two");
  });
  ObsState state;
  run_task(save_config(state, obs.port()));
  auto got = run_task(obs_request(state, "SetCurrentProgramScene", Json{{"sceneName", "X"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "two");
  EXPECT_EQ(obs.connections(), 2);
  EXPECT_FALSE(run_task(slot_filled(state)));
}

TEST(ObsRequest, DeadSessionIsReplacedWithoutShowingAnError) {
  FakeObs obs([](const Json& req, int conn) -> std::optional<Json> {
    // The static counter lets connection 1 answer its first request and then return nullopt for
    // the next, which drops the connection.
    static std::atomic<int> first_conn_requests{0};
    if (conn == 1 && ++first_conn_requests > 1) return std::nullopt;  // drops: "OBS restarted"
    return ScriptConnection::response(req, true, Json{{"conn", conn}});
  });
  ObsState state;
  run_task(save_config(state, obs.port()));
  ASSERT_TRUE(run_task(obs_request(state, "GetVersion", Json::object())));
  // The dead session fails quietly; a second connection answers, so the caller sees success.
  auto got = run_task(obs_request(state, "GetVersion", Json::object()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["conn"], 2);
}

// A failure to open is not retried: the connect error is returned and nothing is cached.
TEST(ObsRequest, UnreachableObsGivesTheOpeningErrorAfterOneAttempt) {
  ObsState state;
  run_task(save_config(state, testing::closed_port()));
  auto got = run_task(obs_request(state, "GetVersion", Json::object()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Không kết nối được OBS: Connection refused");
  EXPECT_FALSE(run_task(slot_filled(state)));
}

// Eight requests are spawned onto the runtime at once. The fake counts callbacks that overlap, and
// zero overlap shows the requests pass through the one session in turn. Eight distinct ids show
// each request got its own id.
TEST(ObsRequest, ConcurrentRequestsShareOneSessionOneAfterAnother) {
  std::atomic<int> in_flight{0}, overlap{0};
  FakeObs obs([&](const Json& req, int) -> std::optional<Json> {
    if (++in_flight > 1) ++overlap;
    std::this_thread::sleep_for(20ms);
    --in_flight;
    return ScriptConnection::response(req, true);
  });
  ObsState state;
  run_task(save_config(state, obs.port()));
  std::vector<std::future<Result<Json>>> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(boost::asio::co_spawn(async::Runtime::global().context(),
                                            obs_request(state, "GetVersion", Json::object()), boost::asio::use_future));
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_EQ(obs.connections(), 1);
  EXPECT_EQ(overlap, 0);
  std::set<std::string> ids;
  for (const auto& r : obs.requests()) ids.insert(r["d"]["requestId"].get<std::string>());
  EXPECT_EQ(ids.size(), 8u);
}

}  // namespace
}  // namespace lumo::obs
