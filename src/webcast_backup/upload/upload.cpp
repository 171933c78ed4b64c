/*
 * Builds and sends the backup agent's two POST requests. upload_backup_zip and
 * report_backup_failure each start from agent_headers, add their own headers and body, and then
 * hand over to post_to_server. post_to_server turns a send failure, a non-2xx status, an
 * unreadable body or an ok:false answer into a failure text taken from its RequestTexts.
 * http_error_text gives non-2xx replies a readable detail by decoding the body by its charset and
 * preferring a JSON "error" or "message" string.
 */
#include "webcast_backup/upload/upload.hpp"

#include "common/http/http_async.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "common/text/white_space.hpp"
#include "common/utf8.hpp"
#include "webcast_backup/messages/messages.hpp"

#include <cstdlib>

namespace lumo::backup {

namespace {

constexpr const char* kUploadPath = "/api/webcast-mate/desktop/upload";
constexpr const char* kReportPath = "/api/webcast-mate/desktop/report";
constexpr const char* kHeaderValueError = "failed to parse header value";

// COMPUTERNAME when set and valid text (even when empty), else HOSTNAME likewise, trimmed.
std::string machine_name() {
  // A variable that is set but not valid UTF-8 falls through to HOSTNAME. A valid but empty
  // COMPUTERNAME is still returned, as empty text.
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    if (value && utf8::is_valid(value)) return std::string(text::trim_unicode_white_space(value));
  }
  return {};
}

// The reply's body as text by the charset its content type names (UTF-8 otherwise); a byte order
// mark decides over the label. Empty when the body could not be read.
std::string body_text(const http::Response& reply) {
  // The body holds either the bytes or a read error; on a read error this returns empty text, so
  // http_error_text gives only its bare head.
  if (!reply.body) return {};
  std::string label = "utf-8";
  // The content type's charset replaces the UTF-8 default only when the text library knows that
  // label; an unknown label keeps UTF-8.
  if (auto type = reply.header("content-type"))
    if (auto charset = http::media_type_charset(*type); charset && text::encoding_for_label(*charset)) label = *charset;
  return text::decode_to_utf8(std::string_view(*reply.body), label);
}

// Sends one POST and reads the reply as the servers' ok/error answer.
struct RequestTexts {
  const char* send_failed;  // "{}: client error"
  const char* bad_json;     // "{}: decoding error"
  const char* refused;      // ok false without an error text
  const char* http_label;   // label of http_error_text
};

async::Task<Status> post_to_server(std::string url, std::vector<http::Header> headers, std::string body,
                                   RequestTexts texts) {
  auto reply = co_await http::async_post(std::move(url), std::move(headers), std::move(body));
  if (!reply) co_return fail(std::string(texts.send_failed) + ": " + reply.error());
  // Any status outside 200–299 fails before the body is parsed; for example, 413 gives
  // "{http_label} (HTTP 413)" plus any detail from the body.
  if (reply->status < 200 || reply->status > 299) co_return fail(http_error_text(texts.http_label, *reply));
  if (!reply->body) co_return fail(std::string(texts.bad_json) + ": " + reply->body.error());
  auto answer = read_api_ok_response(*reply->body);
  if (!answer) co_return fail(std::string(texts.bad_json) + ": " + answer.error());
  if (answer->ok) co_return Status{};
  // When ok is false, the server's error text is used if present, and otherwise the caller's
  // refused text.
  co_return fail(answer->error ? *answer->error : std::string(texts.refused));
}

}  // namespace

Result<std::vector<http::Header>> agent_headers(const BackupAuth& auth) {
  // The token is checked before anything else, so an invalid token fails without reading the
  // machine name.
  if (!http::is_valid_header_value(auth.overlay_token)) return fail(std::string("Overlay token header lỗi: ") + kHeaderValueError);
  std::vector<http::Header> headers{{"x-overlay-token", auth.overlay_token},
                                    {"x-agent-name", "beauty-editor"},
                                    {"x-agent-version", "0.1.0"}};
  const std::string host = machine_name();
  // An unset, invalid or empty machine name leaves out x-agent-host rather than failing.
  if (!host.empty()) {
    if (!http::is_valid_header_value(host)) return fail(std::string("Host header lỗi: ") + kHeaderValueError);
    headers.push_back({"x-agent-host", host});
  }
  return headers;
}

std::string failure_report_body(std::string_view job_id, std::string_view message) {
  json::Json body = json::Json::object();
  body["jobId"] = std::string(job_id);
  body["status"] = "failed";
  body["message"] = std::string(message);
  return json::write_compact(body);
}

std::string http_error_text(std::string_view label, const http::Response& reply) {
  const std::string head = std::string(label) + " (HTTP " + std::to_string(reply.status) + ")";
  const std::string decoded = body_text(reply);
  const std::string_view trimmed = text::trim_unicode_white_space(decoded);
  if (trimmed.empty()) return head;
  std::string detail(trimmed);
  // Only a JSON object is searched. "error" wins over "message", and a key whose value is not a
  // string is skipped; for example, {"error":5,"message":"quota"} gives "quota". Any other body,
  // JSON or not, is shown trimmed as it is.
  if (auto parsed = json::parse_json(trimmed); parsed && parsed->is_object()) {
    for (const char* key : {"error", "message"}) {
      if (auto it = parsed->find(key); it != parsed->end() && it->is_string()) {
        detail = it->get<std::string>();
        break;
      }
    }
  }
  return head + ": " + detail;
}

async::Task<Status> upload_backup_zip(BackupAuth auth, std::string job_id, std::string archive) {
  auto headers = agent_headers(auth);
  if (!headers) co_return fail(std::move(headers.error()));
  // The job id travels only as a header on the upload, while the failure report carries it inside
  // its JSON body.
  headers->push_back({"x-job-id", std::move(job_id)});
  headers->push_back({"content-type", "application/zip"});
  const RequestTexts texts{"Upload zip thất bại", "JSON upload backup lỗi", "Server từ chối zip backup.",
                           "Upload zip thất bại"};
  // Arguments of co_await calls are named locals: g++ 12 mishandles some temporaries there.
  std::string url = auth.server_url + kUploadPath;
  co_return co_await post_to_server(std::move(url), std::move(*headers), std::move(archive), texts);
}

async::Task<Status> report_backup_failure(BackupAuth auth, std::string job_id, std::string message) {
  auto headers = agent_headers(auth);
  if (!headers) co_return fail(std::move(headers.error()));
  headers->push_back({"content-type", "application/json"});
  const RequestTexts texts{"Gửi lỗi backup thất bại", "JSON report backup lỗi", "Report backup bị từ chối.",
                           "Report backup thất bại"};
  std::string url = auth.server_url + kReportPath;
  // The body is built through the JSON writer, so quotes or backslashes in the message are escaped
  // rather than breaking the document.
  std::string body = failure_report_body(job_id, message);
  co_return co_await post_to_server(std::move(url), std::move(*headers), std::move(body), texts);
}

}  // namespace lumo::backup
