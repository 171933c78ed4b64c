// Sequential obs_get_status round trips against a real OBS, beside a plain single-connection
// client doing GetVersion on the same OBS, alternating in the same run. The counters give both
// rates and their ratio (goal: ratio >= 1.0).
#include "obs/connection_commands.hpp"

#include "support/obs_harness.hpp"
#include "support/ws_script_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>

namespace {

using namespace lumo;
namespace asio = boost::asio;
namespace beast = boost::beast;

testing::ObsHarness* shared_obs() {
  static testing::ObsHarness* obs = [] {
    auto* h = new testing::ObsHarness(testing::ObsInstanceOptions{false, "", {"Scene"}});
    if (auto s = h->start(); !s) {
      std::fprintf(stderr, "OBS did not start: %s\n", s.error().c_str());
      delete h;
      return static_cast<testing::ObsHarness*>(nullptr);
    }
    return h;
  }();
  return obs;
}

// The baseline: one Beast connection, Identify, then GetVersion after GetVersion.
struct PlainClient {
  beast::websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::uint64_t counter = 0;

  explicit PlainClient(asio::any_io_executor ex) : ws(ex) {}

  async::Task<nlohmann::json> read_json() {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    co_return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  }
  async::Task<void> open(std::uint16_t port) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    co_await beast::get_lowest_layer(ws).async_connect(ep, asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", asio::use_awaitable);
    co_await read_json();
    co_await ws.async_write(asio::buffer(std::string(R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0}})")),
                            asio::use_awaitable);
    co_await read_json();
  }
  async::Task<bool> get_version() {
    std::string id = "req-" + std::to_string(++counter);
    std::string request = R"({"op":6,"d":{"requestType":"GetVersion","requestId":")" + id + R"(","requestData":{}}})";
    co_await ws.async_write(asio::buffer(request), asio::use_awaitable);
    for (;;) {
      auto msg = co_await read_json();
      if (msg.value("op", -1) == 7 && msg["d"].value("requestId", "") == id)
        co_return msg["d"]["requestStatus"].value("result", false);
    }
  }
};

void BM_ObsGetStatusVsPlainGetVersion(benchmark::State& state) {
  auto* obs = shared_obs();
  if (!obs) {
    state.SkipWithError("OBS could not start");
    return;
  }
  constexpr int kBatch = 200;
  double ours_seconds = 0, plain_seconds = 0;
  std::int64_t ours_n = 0, plain_n = 0;
  bool ok = testing::run_task([&]() -> async::Task<bool> {
    obs::ObsState obs_state;
    auto connected = co_await obs::obs_connect(obs_state, "127.0.0.1", obs->port(), std::nullopt);
    if (!connected) co_return false;
    PlainClient plain(co_await asio::this_coro::executor);
    co_await plain.open(obs->port());
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) {
        auto s = co_await obs::obs_get_status(obs_state);
        if (!s->connected) co_return false;
      }
      auto t1 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i)
        if (!co_await plain.get_version()) co_return false;
      auto t2 = std::chrono::steady_clock::now();
      ours_seconds += std::chrono::duration<double>(t1 - t0).count();
      plain_seconds += std::chrono::duration<double>(t2 - t1).count();
      ours_n += kBatch;
      plain_n += kBatch;
    }
    co_await obs::obs_disconnect(obs_state);
    co_return true;
  }());
  if (!ok) {
    state.SkipWithError("a round trip failed");
    return;
  }
  double ours_rate = ours_n / ours_seconds, plain_rate = plain_n / plain_seconds;
  state.counters["obs_get_status_per_s"] = ours_rate;
  state.counters["plain_get_version_per_s"] = plain_rate;
  state.counters["ratio"] = ours_rate / plain_rate;
  std::printf("obs_get_status %.0f/s, plain GetVersion %.0f/s, ratio %.3f\n", ours_rate, plain_rate,
              ours_rate / plain_rate);
}
// Where the time goes: 0 = client write + read with deadlines, 1 = without deadlines, 2 = obs_call,
// 3 = obs_get_status, 4 = the plain client's GetVersion.
void BM_Layers(benchmark::State& state) {
  auto* obs = shared_obs();
  if (!obs) return;
  testing::run_task([&]() -> async::Task<bool> {
    obs::ObsConfig config{"127.0.0.1", "", obs->port()};
    auto session = co_await obs::obs_open_session(std::move(config));
    if (!session) co_return false;
    std::string req = R"({"op":6,"d":{"requestType":"GetVersion","requestId":"x","requestData":{}}})";
    obs::ObsState obs_state;
    if (state.range(0) == 3 && !co_await obs::obs_connect(obs_state, "127.0.0.1", obs->port(), std::nullopt))
      co_return false;
    PlainClient plain(co_await asio::this_coro::executor);
    if (state.range(0) == 4) co_await plain.open(obs->port());
    for (auto _ : state) {
      if (state.range(0) == 3) {
        co_await obs::obs_get_status(obs_state);
      } else if (state.range(0) == 4) {
        co_await plain.get_version();
      } else if (state.range(0) == 0) {
        co_await session->client.write_text(req, std::chrono::seconds(8));
        co_await session->client.read(std::chrono::seconds(8));
      } else if (state.range(0) == 1) {
        co_await session->client.write_text(req, std::nullopt);
        co_await session->client.read(std::nullopt);
      } else {
        std::string type = "GetVersion";
        co_await obs::obs_call(*session, std::move(type), obs::Json::object());
      }
    }
    if (state.range(0) == 3) co_await obs::obs_disconnect(obs_state);
    co_return true;
  }());
}
BENCHMARK(BM_Layers)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ObsGetStatusVsPlainGetVersion)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
