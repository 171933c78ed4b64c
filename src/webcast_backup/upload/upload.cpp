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

// Every control byte but the tab is refused in a header value.
bool valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// COMPUTERNAME when set and valid text (even when empty), else HOSTNAME likewise, trimmed.
std::string machine_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    if (value && utf8::is_valid(value)) return std::string(text::trim_unicode_white_space(value));
  }
  return {};
}

// The charset parameter of a valid media type, or nullopt.
std::optional<std::string> media_type_charset(std::string_view value) {
  auto is_token = [](std::string_view s) {
    if (s.empty()) return false;
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(ch) != std::string_view::npos)
        return false;
    }
    return true;
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  const auto semicolon = value.find(';');
  const std::string_view essence = trim(value.substr(0, semicolon));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
    return std::nullopt;
  std::optional<std::string> charset;
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : value.substr(semicolon + 1);
  while (!trim(rest).empty()) {
    rest = trim(rest);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(rest.substr(0, eq));
    if (!is_token(name)) return std::nullopt;
    rest.remove_prefix(eq + 1);
    std::string param;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        param += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;  // unterminated quoted string
      rest.remove_prefix(i + 1);
      const auto next = rest.find(';');
      if (!trim(rest.substr(0, next)).empty()) return std::nullopt;
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      const auto next = rest.find(';');
      const std::string_view token = trim(rest.substr(0, next));
      if (!is_token(token)) return std::nullopt;
      param = std::string(token);
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "charset" && !charset) charset = std::move(param);
  }
  return charset;
}

// The reply's body as text by the charset its content type names (UTF-8 otherwise); a byte order
// mark decides over the label. Empty when the body could not be read.
std::string body_text(const http::Response& reply) {
  if (!reply.body) return {};
  std::string label = "utf-8";
  if (auto type = reply.header("content-type"))
    if (auto charset = media_type_charset(*type); charset && text::encoding_for_label(*charset)) label = *charset;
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
  if (reply->status < 200 || reply->status > 299) co_return fail(http_error_text(texts.http_label, *reply));
  if (!reply->body) co_return fail(std::string(texts.bad_json) + ": " + reply->body.error());
  auto answer = read_api_ok_response(*reply->body);
  if (!answer) co_return fail(std::string(texts.bad_json) + ": " + answer.error());
  if (answer->ok) co_return Status{};
  co_return fail(answer->error ? *answer->error : std::string(texts.refused));
}

}  // namespace

Result<std::vector<http::Header>> agent_headers(const BackupAuth& auth) {
  if (!valid_header_value(auth.overlay_token)) return fail(std::string("Overlay token header lỗi: ") + kHeaderValueError);
  std::vector<http::Header> headers{{"x-overlay-token", auth.overlay_token},
                                    {"x-agent-name", "beauty-editor"},
                                    {"x-agent-version", "0.1.0"}};
  const std::string host = machine_name();
  if (!host.empty()) {
    if (!valid_header_value(host)) return fail(std::string("Host header lỗi: ") + kHeaderValueError);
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
  std::string body = failure_report_body(job_id, message);
  co_return co_await post_to_server(std::move(url), std::move(*headers), std::move(body), texts);
}

}  // namespace lumo::backup
