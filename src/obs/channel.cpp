#include "obs/channel.hpp"

#include "common/json/json.hpp"
#include "common/utf8.hpp"

namespace lumo::obs {

namespace {

constexpr const char* kReadTimeout = "Timeout đọc dữ liệu từ OBS.";
constexpr const char* kStreamEnded = "OBS đã đóng kết nối.";
constexpr const char* kReadError = "Lỗi nhận dữ liệu OBS: ";
constexpr const char* kBadJson = "OBS trả về JSON lỗi: ";
constexpr const char* kBadBinaryUtf8 = "OBS trả dữ liệu binary không hợp lệ UTF-8: ";
constexpr const char* kBadBinaryJson = "OBS binary JSON lỗi: ";
constexpr const char* kClosedWithoutFrame = "OBS đóng kết nối";
constexpr const char* kSendError = "Gửi request OBS lỗi: ";
constexpr const char* kSendTimeout = "Timeout gửi request tới OBS.";

// An object with `gathered` as members, filled once. A repeated key keeps its first place and
// takes the last value, as Json::parse does.
Json make_object(std::vector<std::pair<std::string, Json>>& gathered) {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(gathered.size());
  for (auto& [k, v] : gathered) {
    auto it = members.find(k);
    if (it != members.end()) it->second = std::move(v);
    else members.emplace_back(std::move(k), std::move(v));
  }
  return object;
}

// Builds the same value as Json::parse, with the same error texts. Members are gathered first
// and each object is filled once: ordered_json's member vector copies (not moves) its elements
// whenever it grows, which made a large response cost several deep copies.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    stack_.emplace_back();
    stack_.back().object = true;
    return true;
  }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return put(make_object(frame.members));
  }
  bool start_array(std::size_t) {
    stack_.emplace_back();
    stack_.back().array = Json::array();
    return true;
  }
  bool end_array() {
    Json array = std::move(stack_.back().array);
    stack_.pop_back();
    return put(std::move(array));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object = false;
    Json array;
    std::vector<std::pair<std::string, Json>> members;
    std::string key;
  };

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (auto& top = stack_.back(); top.object) {
      top.members.emplace_back(std::move(top.key), std::move(v));
    } else {
      top.array.get_ref<Json::array_t&>().push_back(std::move(v));
    }
    return true;
  }

  Json root_;
  std::vector<Frame> stack_;
  std::string error_;
};

// A quick reader for the usual shape of OBS's messages: strings of printable ASCII without
// escapes, integers that fit in 64 bits, literals, arrays and objects nested at most 256 deep.
// It gives up (nullopt) on anything else, and DomBuilder then reads the text, so values and error
// texts stay exactly those of the full reader.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> read() {
    Json out;
    if (!value(out, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool value(Json& out, int depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return depth < 256 && object(out, depth + 1);
      case '[': return depth < 256 && array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't': return literal("true", 4) && (out = Json(true), true);
      case 'f': return literal("false", 5) && (out = Json(false), true);
      case 'n': return literal("null", 4) && (out = Json(nullptr), true);
      default: return number(out);
    }
  }
  bool string(std::string& s) {
    const char* begin = ++p_;
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        s.assign(begin, p_);
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool number(Json& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0' && p_ + 1 != end_ && digit(p_[1])) return false;
    std::uint64_t v = 0;
    for (; p_ != end_ && digit(*p_); ++p_) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (!negative) {
      out = Json(v);
    } else {
      if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
      out = Json(v == 0 ? std::int64_t{0} : -static_cast<std::int64_t>(v - 1) - 1);
    }
    return true;
  }
  bool array(Json& out, int depth) {
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Json item;
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }
  bool object(Json& out, int depth) {
    ++p_;
    std::vector<std::pair<std::string, Json>> gathered;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Json::object();
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      Json item;
      if (!value(item, depth)) return false;
      gathered.emplace_back(std::move(key), std::move(item));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        out = make_object(gathered);
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  const char* p_;
  const char* end_;
};

Result<Json> parse(const std::string& text, const char* error_prefix) {
  if (auto quick = QuickReader(text).read()) return std::move(*quick);
  try {
    DomBuilder builder;
    if (!Json::sax_parse(text, &builder)) return fail(error_prefix + builder.error());
    return builder.take();
  } catch (const Json::exception& e) {
    return fail(error_prefix + std::string(e.what()));
  }
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto step = utf8::decode(bytes, i);
    if (!step.valid) {
      if (i + step.length >= bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0xC2 &&
          static_cast<unsigned char>(bytes[i]) <= 0xF4)
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " + std::to_string(i);
    }
    i += step.length;
  }
  return std::nullopt;
}

Task<Result<Json>> obs_read_message(ObsSession& session) {
  // The client restarts the idle deadline on every control frame and answers pings itself.
  auto frame = co_await session.client.read(session.timings.read);
  if (!frame) {
    const auto& e = frame.error();
    switch (e.kind) {
      case ws::ReadError::Kind::timeout: co_return fail(kReadTimeout);
      case ws::ReadError::Kind::ended: co_return fail(kStreamEnded);
      case ws::ReadError::Kind::closed: co_return fail(e.close ? e.close->reason : kClosedWithoutFrame);
      case ws::ReadError::Kind::failed: co_return fail(kReadError + e.text);
    }
  }
  if (!frame->binary) co_return parse(frame->data, kBadJson);
  if (auto bad = utf8_error(frame->data)) co_return fail(kBadBinaryUtf8 + *bad);
  co_return parse(frame->data, kBadBinaryJson);
}

Task<Status> obs_send_json(ObsSession& session, const Json& value) {
  // The compact writer cannot fail: bytes that are not UTF-8 are written as U+FFFD.
  std::string text = json::write_compact(value);
  auto sent = co_await session.client.write_text(std::move(text), session.timings.send);
  if (!sent) {
    if (sent.error().kind == ws::WriteError::Kind::timeout) co_return fail(kSendTimeout);
    co_return fail(kSendError + sent.error().text);
  }
  co_return Status{};
}

}  // namespace lumo::obs
