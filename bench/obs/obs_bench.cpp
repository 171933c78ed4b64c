// Sequential obs_get_status round trips against a real OBS, beside a plain single-connection
// client doing GetVersion on the same OBS, alternating in the same run. The counters give both
// rates and their ratio (goal: ratio >= 1.0).
#include "obs/connection_commands.hpp"

#include "obs/fake_obs.hpp"
#include "support/obs_harness.hpp"
#include "support/ws_script_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace lumo;
namespace asio = boost::asio;
namespace beast = boost::beast;

// One OBS for all benchmarks, stopped when the program exits.
testing::ObsHarness* shared_obs() {
  static std::unique_ptr<testing::ObsHarness> obs = [] {
    auto h = std::make_unique<testing::ObsHarness>(testing::ObsInstanceOptions{false, "", {"Scene"}});
    if (auto s = h->start(); !s) {
      std::fprintf(stderr, "OBS did not start: %s\n", s.error().c_str());
      h.reset();
    }
    return h;
  }();
  return obs.get();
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

// Alternates short batches of obs_get_status and of the plain client's GetVersion on the peer at
// `port` (which of the two goes first alternates too) and reports each side's rate from its median
// batch, so that a hiccup of the peer or the machine during one batch does not decide the ratio.
void compare_with_plain(benchmark::State& state, const char* peer, std::uint16_t port) {
  constexpr int kBatch = 20;
  constexpr int kPairs = 50;
  std::vector<double> ours, plain_times;  // seconds per batch
  bool ok = testing::run_task([&]() -> async::Task<bool> {
    obs::ObsState obs_state;
    auto connected = co_await obs::obs_connect(obs_state, "127.0.0.1", port, std::nullopt);
    if (!connected) co_return false;
    PlainClient plain(co_await asio::this_coro::executor);
    co_await plain.open(port);
    auto run_ours = [&]() -> async::Task<bool> {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) {
        auto s = co_await obs::obs_get_status(obs_state);
        if (!s->connected) co_return false;
      }
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      co_return true;
    };
    auto run_plain = [&]() -> async::Task<bool> {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i)
        if (!co_await plain.get_version()) co_return false;
      plain_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      co_return true;
    };
    for (auto _ : state) {
      for (int pair = 0; pair < kPairs; ++pair) {
        // One co_await per statement: g++ 12 destroys the temporaries of a conditional inside
        // co_await twice.
        const bool ours_first = pair % 2 == 0;
        if (ours_first && !co_await run_ours()) co_return false;
        if (!co_await run_plain()) co_return false;
        if (!ours_first && !co_await run_ours()) co_return false;
      }
    }
    co_await obs::obs_disconnect(obs_state);
    co_return true;
  }());
  if (!ok || ours.empty()) {
    state.SkipWithError("a round trip failed");
    return;
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double ours_rate = kBatch / median(ours), plain_rate = kBatch / median(plain_times);
  state.counters["obs_get_status_per_s"] = ours_rate;
  state.counters["plain_get_version_per_s"] = plain_rate;
  state.counters["ratio"] = ours_rate / plain_rate;
  std::printf("%s: obs_get_status %.0f/s, plain GetVersion %.0f/s, ratio %.3f\n", peer, ours_rate, plain_rate,
              ours_rate / plain_rate);
}

void BM_ObsGetStatusVsPlainGetVersion(benchmark::State& state) {
  auto* obs = shared_obs();
  if (!obs) {
    state.SkipWithError("OBS could not start");
    return;
  }
  compare_with_plain(state, "OBS", obs->port());
}

// The same comparison against an in-process peer that answers at once with a GetVersion-sized
// response, so that the clients' own costs are what differs.
void BM_ClientCostVsPlainOnFakePeer(benchmark::State& state) {
  obs::Json data = obs::Json::object();
  data["availableRequests"] = obs::Json::array();
  for (int i = 0; i < 150; ++i) data["availableRequests"].push_back("SomeRequestName" + std::to_string(i));
  data["obsVersion"] = "29.0.2";
  data["obsWebSocketVersion"] = "5.1.0";
  data["platformDescription"] = "Debian GNU/Linux 12 (bookworm)";
  obs::testing::FakeObs peer(obs::testing::FakeObs::succeed(data));
  compare_with_plain(state, "fake peer", peer.port());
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

BENCHMARK(BM_ObsGetStatusVsPlainGetVersion)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientCostVsPlainOnFakePeer)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
