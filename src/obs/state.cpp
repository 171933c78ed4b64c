/*
 * Implements the request layer. call_on_connection sends one op 6 request and reads until the
 * matching op 7 answer arrives. obs_call runs that exchange on the connection's executor, and
 * obs_request wraps it around the shared slot in ObsState. The config lock is held only to copy
 * the settings. The connection lock is then held across opening, calling and the single retry, so
 * requests on the shared session run one at a time.
 */
#include "obs/state.hpp"

#include "common/crypto/crypto.hpp"

namespace lumo::obs {

namespace {

constexpr const char* kUnknownFailure = "OBS trả về lỗi không xác định.";

// Null for a non-object or a missing key; the mutable overload lets the answer's data be moved
// out.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json* member(Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Task<Result<Json>> call_on_connection(ObsSession& session, std::string request_type, Json request_data,
                                      ResponseData data) {
  // A fresh id per request lets answers to earlier, abandoned requests be told apart and skipped.
  const std::string id = crypto::uuid_v4();
  Json body = Json::object();
  body["requestType"] = std::move(request_type);
  body["requestId"] = id;
  body["requestData"] = std::move(request_data);
  Json request = Json::object();
  request["op"] = 6;
  request["d"] = std::move(body);
  if (auto sent = co_await obs_send_json(session, request); !sent) co_return fail(std::move(sent.error()));

  // Ends only on the matching answer or on a read error. Each read is bounded by the session's
  // read deadline, but unrelated traffic can keep the loop going.
  for (;;) {
    auto message = co_await obs_read_message(session, data);
    if (!message) co_return fail(std::move(message.error()));
    if (!obs_op_is(*message, 7)) continue;
    Json* d = member(*message, "d");
    // A message with no "d" reads as an empty object, which has no requestId and is skipped.
    Json empty = Json::object();
    Json& response = d ? *d : empty;
    const Json* response_id = member(response, "requestId");
    if (!response_id || !response_id->is_string() || response_id->get_ref<const std::string&>() != id) continue;

    const Json* status = member(response, "requestStatus");
    const Json* result = status ? member(*status, "result") : nullptr;
    // Only a JSON true counts as success; a missing status, a missing result or a non-boolean
    // result falls through to the failure texts.
    if (result && result->is_boolean() && result->get<bool>()) {
      Json* answer = member(response, "responseData");
      // With ResponseData::drop the read has removed the data, so this yields an empty object.
      co_return answer ? std::move(*answer) : Json::object();
    }
    const Json* comment = status ? member(*status, "comment") : nullptr;
    if (comment && comment->is_string()) co_return fail(comment->get<std::string>());
    co_return fail(kUnknownFailure);
  }
}

}  // namespace

Task<Result<Json>> obs_call(ObsSession& session, std::string request_type, Json request_data, ResponseData data) {
  // The whole exchange runs on the connection's strand: one hop there and back per call.
  auto strand = session.client.executor();
  // Without an executor, the exchange runs in the caller's context.
  if (!strand) co_return co_await call_on_connection(session, std::move(request_type), std::move(request_data), data);
  co_return co_await async::asio::co_spawn(
      strand, call_on_connection(session, std::move(request_type), std::move(request_data), data),
      async::asio::use_awaitable);
}

Task<Result<Json>> obs_request(ObsState& state, std::string request_type, Json request_data, ResponseData data) {
  ObsConfig config;
  {
    auto saved = co_await state.config.lock();
    // Settings are copied so that the config lock is released before any network wait.
    if (!saved->has_value()) co_return fail(kObsNotConnected);
    config = **saved;
  }

  auto slot = co_await state.connection.lock();
  if (!slot->has_value()) {
    auto opened = co_await obs_open_session(config, state.timings);
    if (!opened) co_return fail(std::move(opened.error()));
    slot->emplace(std::move(*opened));
  }

  // request_type and request_data are passed as lvalues and therefore copied, which keeps the
  // originals for the retry.
  auto first = co_await obs_call(**slot, request_type, request_data, data);
  if (first) co_return std::move(*first);

  // Whatever went wrong, the session is not trusted again: drop it and try once on a new one.
  slot->reset();
  auto reopened = co_await obs_open_session(config, state.timings);
  if (!reopened) co_return fail(std::move(reopened.error()));
  auto second = co_await obs_call(*reopened, std::move(request_type), std::move(request_data), data);
  // After a second failure the slot stays empty, so the next request opens a new session.
  if (!second) co_return fail(std::move(second.error()));
  // Stored only once the retry has succeeded.
  slot->emplace(std::move(*reopened));
  co_return std::move(*second);
}

}  // namespace lumo::obs
