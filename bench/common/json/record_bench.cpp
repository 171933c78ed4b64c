// Typed-record reads per second for a typical backup channel state message, next to a full
// document parse and a compact write of the same text.
#include "common/json/json.hpp"
#include "common/json/record.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace lumo::json;

// The shape of the backup server's state message (job, latest backup, last error).
struct Job {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::string> type;
  // Only the three named keys are read; keys in the message such as "updatedAt" have no field in
  // this shape.
  static constexpr auto json_shape() {
    return record<Job>("Job", field("id", &Job::id), field("status", &Job::status), field("type", &Job::type));
  }
};
struct LatestBackup {
  std::optional<std::uint64_t> bytes;
  static constexpr auto json_shape() { return record<LatestBackup>("LatestBackup", field("bytes", &LatestBackup::bytes)); }
};
struct LastError {
  std::optional<std::string> message;
  static constexpr auto json_shape() { return record<LastError>("LastError", field("message", &LastError::message)); }
};
// Maps the message's camelCase keys onto these members; the top-level "machineName" has no field
// here.
struct StateMessage {
  std::optional<std::string> type;
  std::optional<Job> open_job;
  std::optional<Job> latest_job;
  std::optional<LatestBackup> latest_backup;
  std::optional<LastError> last_error;
  static constexpr auto json_shape() {
    return record<StateMessage>("StateMessage", field("type", &StateMessage::type),
                                field("openJob", &StateMessage::open_job), field("latestJob", &StateMessage::latest_job),
                                field("latestBackup", &StateMessage::latest_backup),
                                field("lastError", &StateMessage::last_error));
  }
};

// Four nested objects with every field filled, plus keys that no shape names, so one read covers
// every optional field present as well as some keys that are not read.
const std::string kMessage =
    R"({"type":"webcast_mate_state","machineName":"STUDIO-PC","openJob":{"id":"6650f1c2a9e3b7001f2d4e8a","status":"assigned","type":"manual"},)"
    R"("latestJob":{"id":"6650f0aa12b3c4001e9f0d11","status":"failed","type":"auto","updatedAt":"2024-05-24T10:15:30.000Z"},)"
    R"("latestBackup":{"bytes":1834512,"createdAt":"2024-05-23T08:00:00.000Z"},)"
    R"("lastError":{"message":"Không tìm thấy cấu hình hiệu ứng của nguồn camera hiện tại","at":1716545730000}})";

void BM_ReadStateMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto r = read_json<StateMessage>(kMessage);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes per iteration are the message length, so the report also gives a throughput in bytes per
  // second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessage.size()));
}
BENCHMARK(BM_ReadStateMessage);

void BM_ReadStateMessageFault(benchmark::State& state) {
  // Drops the closing brace and appends another "lastError" member set to null, so the object
  // names lastError twice and the second value is null where an object is expected.
  const std::string bad = kMessage.substr(0, kMessage.size() - 1) + ",\"lastError\":null}";
  for (auto _ : state) {
    auto r = read_json<StateMessage>(bad);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadStateMessageFault);

void BM_ParseDocument(benchmark::State& state) {
  for (auto _ : state) {
    // Parses the same text into a document with no typed fields, for comparison with the record
    // read.
    auto r = parse_json(kMessage);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDocument);

void BM_WriteCompact(benchmark::State& state) {
  // Parsed once before the loop, so only the write is timed.
  const Json doc = *parse_json(kMessage);
  for (auto _ : state) {
    auto s = write_compact(doc);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteCompact);

}  // namespace
