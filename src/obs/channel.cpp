/*
 * Reads and writes JSON messages over an OBS WebSocket session's client, turning each transport,
 * encoding or parse failure into an error text. A read waits within the session's read timing.
 * Text frames are parsed at once; binary frames are parsed only after a UTF-8 check. A request's
 * answer data can be left out of the parse. A write serialises compactly and sends a text frame
 * within the send timing.
 */
#include "obs/channel.hpp"

#include "common/json/dom.hpp"
#include "common/utf8.hpp"

namespace lumo::obs {

namespace {

// User-facing error texts; each prefix ending in ": " is followed by the detail text.
constexpr const char* kReadTimeout = "Timeout đọc dữ liệu từ OBS.";
constexpr const char* kStreamEnded = "OBS đã đóng kết nối.";
constexpr const char* kReadError = "Lỗi nhận dữ liệu OBS: ";
constexpr const char* kBadJson = "OBS trả về JSON lỗi: ";
constexpr const char* kBadBinaryUtf8 = "OBS trả dữ liệu binary không hợp lệ UTF-8: ";
constexpr const char* kBadBinaryJson = "OBS binary JSON lỗi: ";
constexpr const char* kClosedWithoutFrame = "OBS đóng kết nối";
constexpr const char* kSendError = "Gửi request OBS lỗi: ";
constexpr const char* kSendTimeout = "Timeout gửi request tới OBS.";

// The path of a request's answer data inside a RequestResponse.
constexpr std::string_view kResponseDataPath[] = {"d", "responseData"};

// Hands the answer-data path to parse_dom only when the caller asked to drop it; otherwise the
// span stays empty.
Result<Json> parse(const std::string& text, const char* error_prefix, ResponseData data) {
  std::span<const std::string_view> drop;
  if (data == ResponseData::drop) drop = kResponseDataPath;
  auto parsed = json::parse_dom(text, drop);
  if (!parsed) return fail(error_prefix + parsed.error());
  return parsed;
}

}  // namespace

// Returns the first fault found, or nothing for valid bytes.
std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto step = utf8::decode(bytes, i);
    if (!step.valid) {
      // A failed sequence that runs to the end of the bytes and starts with a lead byte in
      // 0xC2..0xF4 is reported as incomplete; any other failure is reported as invalid, with its
      // length.
      if (i + step.length >= bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0xC2 &&
          static_cast<unsigned char>(bytes[i]) <= 0xF4)
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " + std::to_string(i);
    }
    i += step.length;
  }
  return std::nullopt;
}

Task<Result<Json>> obs_read_message(ObsSession& session, ResponseData data) {
  // The client restarts the idle deadline on every control frame and answers pings itself.
  auto frame = co_await session.client.read(session.timings.read);
  if (!frame) {
    const auto& e = frame.error();
    switch (e.kind) {
      case ws::ReadError::Kind::timeout: co_return fail(kReadTimeout);
      case ws::ReadError::Kind::ended: co_return fail(kStreamEnded);
      // A close frame's own reason is preferred; without one, a fixed text is used.
      case ws::ReadError::Kind::closed: co_return fail(e.close ? e.close->reason : kClosedWithoutFrame);
      case ws::ReadError::Kind::failed: co_return fail(kReadError + e.text);
    }
  }
  if (!frame->binary) co_return parse(frame->data, kBadJson, data);
  if (auto bad = utf8_error(frame->data)) co_return fail(kBadBinaryUtf8 + *bad);
  co_return parse(frame->data, kBadBinaryJson, data);
}

Task<Status> obs_send_json(ObsSession& session, const Json& value) {
  // The compact writer cannot fail: bytes that are not UTF-8 are written as U+FFFD.
  std::string text = json::write_compact(value);
  auto sent = co_await session.client.write_text(std::move(text), session.timings.send);
  if (!sent) {
    // A timeout gets its own text; any other write error is reported with its detail.
    if (sent.error().kind == ws::WriteError::Kind::timeout) co_return fail(kSendTimeout);
    co_return fail(kSendError + sent.error().text);
  }
  co_return Status{};
}

}  // namespace lumo::obs
