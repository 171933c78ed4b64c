// Loopback throughput of the blocking client: a whole download, an error reply whose body is left
// unread, and an upload from memory, each on a fresh client as the callers use it.
#include "common/http/http.hpp"

#include "../../../tests/support/http_server.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_GetBody(benchmark::State& state) {
  lumo::test::HttpServer server;
  const std::string body(static_cast<std::size_t>(state.range(0)), 'z');
  server.route("/file", lumo::test::HttpReply::text(200, body, "application/zip"));
  for (auto _ : state) {
    auto r = lumo::http::get(server.url("/file"));
    if (!r || !r->body || r->body->size() != body.size()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GetBody)->Arg(1 << 10)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

// A 404 that declares a 200 MB body: with stop_at_error_status the client is done at the head.
void BM_ErrorStatusLargeBody(benchmark::State& state) {
  lumo::test::HttpServer server;
  auto reply = lumo::test::HttpReply::text(404, "", "text/html");
  reply.generated_body = std::size_t{200} << 20;
  server.route("/missing", reply);
  for (auto _ : state) {
    auto r = lumo::http::get(server.url("/missing"), {.stop_at_error_status = true});
    if (!r || r->status != 404 || r->body) state.SkipWithError("unexpected reply");
  }
}
BENCHMARK(BM_ErrorStatusLargeBody)->Unit(benchmark::kMillisecond);

void BM_PostBody(benchmark::State& state) {
  lumo::test::HttpServer server;
  server.route("/upload", lumo::test::HttpReply::text(200, R"({"ok":true})", "application/json"));
  const std::string body(static_cast<std::size_t>(state.range(0)), '\0');
  const std::vector<lumo::http::Header> headers = {{"content-type", "application/zip"}};
  for (auto _ : state) {
    auto r = lumo::http::post(server.url("/upload"), headers, body);
    if (!r || r->status != 200) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PostBody)->Arg(1 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
