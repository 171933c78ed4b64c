/*
 * Opens an identified obs-websocket session in a fixed order: WebSocket connect, read Hello (op
 * 0), send Identify (op 1), read Identified (op 2). The helpers build the Identify body and its
 * authentication text from the Hello. Every read and send uses the channel's bounded waits. A
 * failure at any step returns early, and the half-open connection is dropped together with the
 * local session.
 */
#include "obs/session.hpp"

#include "common/crypto/crypto.hpp"

namespace lumo::obs {

namespace {

constexpr const char* kConnectTimeout = "Timeout kết nối OBS.";
constexpr const char* kConnectFailed = "Không kết nối được OBS: ";
constexpr const char* kNoHello = "OBS không gửi gói hello hợp lệ.";
constexpr const char* kIdentifyRefused = "OBS từ chối Identify (sai mật khẩu hoặc cấu hình websocket).";

// Empty for a non-object, a missing key or a non-string value, so a malformed challenge or salt is
// hashed as empty text.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

bool obs_op_is(const Json& message, std::int64_t op) {
  if (!message.is_object()) return false;
  auto it = message.find("op");
  if (it == message.end()) return false;
  // Non-negative JSON integers are stored as unsigned, so both kinds are compared. A negative op
  // never matches an unsigned value, and a float such as 2.0 matches nothing.
  if (it->is_number_unsigned()) return op >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(op);
  if (it->is_number_integer()) return it->get<std::int64_t>() == op;
  return false;
}

std::string obs_auth_string(std::string_view password, std::string_view challenge, std::string_view salt) {
  std::string salted(password);
  salted += salt;
  std::string secret = crypto::base64_encode(crypto::sha256(salted));
  secret += challenge;
  return crypto::base64_encode(crypto::sha256(secret));
}

Json obs_identify_message(const Json& hello, std::string_view password) {
  Json body = Json::object();
  body["rpcVersion"] = 1;
  body["eventSubscriptions"] = 0;
  // Authentication is sent whenever the key exists, whatever its value; an absent key means no
  // authentication text is added.
  if (auto d = hello.find("d"); d != hello.end() && d->is_object()) {
    if (auto auth = d->find("authentication"); auth != d->end()) {
      body["authentication"] =
          obs_auth_string(password, text_member(*auth, "challenge"), text_member(*auth, "salt"));
    }
  }
  Json identify = Json::object();
  identify["op"] = 1;
  identify["d"] = std::move(body);
  return identify;
}

Task<Result<ObsSession>> obs_open_session(ObsConfig config, ObsTimings timings) {
  ws::Endpoint endpoint{config.host, config.port, "/", false};
  auto client = co_await ws::Client::connect(std::move(endpoint), timings.connect);
  if (!client) {
    // A timeout gets its own fixed text; any other connect error has its text appended to a fixed
    // prefix.
    if (client.error().kind == ws::ConnectError::Kind::timeout) co_return fail(kConnectTimeout);
    co_return fail(kConnectFailed + client.error().text);
  }
  ObsSession session{std::move(*client), timings};

  auto hello = co_await obs_read_message(session);
  if (!hello) co_return fail(std::move(hello.error()));
  // Any first message other than op 0 ends the attempt.
  if (!obs_op_is(*hello, 0)) co_return fail(kNoHello);

  // Arguments of co_await calls are named locals: g++ 12 mishandles some temporaries there.
  const Json identify = obs_identify_message(*hello, config.password);
  if (auto sent = co_await obs_send_json(session, identify); !sent) co_return fail(std::move(sent.error()));

  auto identified = co_await obs_read_message(session);
  if (!identified) co_return fail(std::move(identified.error()));
  // Any message other than op 2 is reported as a refused Identify.
  if (!obs_op_is(*identified, 2)) co_return fail(kIdentifyRefused);
  co_return session;
}

}  // namespace lumo::obs
