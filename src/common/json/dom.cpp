#include "common/json/dom.hpp"
#include "common/json/members.hpp"
#include "common/json/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace lumo::json {

namespace {

// Builds the same value as Json::parse, with the same error texts (a repeated key keeps its
// first place and takes its last value). Members are gathered first and each object is filled
// once: ordered_json's member vector copies (not moves) its elements whenever it grows, which
// made a large response cost several deep copies.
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
    return put(object_from_members(frame.members));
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
    Members members;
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

// A quick reader for the usual shape of a message: strings of printable ASCII without escapes,
// integers that fit in 64 bits, literals, arrays and objects nested at most 256 deep. It gives up
// (false) on anything else, and DomBuilder then reads the text, so that values and error texts
// stay exactly those of Json::parse. A null `out` checks a value without keeping it.
class QuickReader {
 public:
  QuickReader(std::string_view text, std::span<const std::string_view> drop)
      : p_(text.data()), end_(text.data() + text.size()), drop_(drop) {}

  std::optional<Json> read() {
    Json out;
    if (!value(&out, 0, drop_.empty() ? kOffPath : 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  // How many members of the drop path lead to the value being read; kOffPath when none do.
  static constexpr std::size_t kOffPath = static_cast<std::size_t>(-1);

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool value(Json* out, int depth, std::size_t on_path) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return depth < 256 && object(out, depth + 1, on_path);
      case '[': return depth < 256 && array(out, depth + 1);
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        if (out) *out = Json(std::string(s));
        return true;
      }
      case 't': return literal("true", 4) && (!out || (*out = Json(true), true));
      case 'f': return literal("false", 5) && (!out || (*out = Json(false), true));
      case 'n': return literal("null", 4) && (!out || (*out = Json(nullptr), true));
      default: return number(out);
    }
  }
  bool string(std::string_view& s) {
    const char* begin = ++p_;
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        s = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool number(Json* out) {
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
      if (out) *out = Json(v);
    } else {
      if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
      if (out) *out = Json(v == 0 ? std::int64_t{0} : -static_cast<std::int64_t>(v - 1) - 1);
    }
    return true;
  }
  bool array(Json* out, int depth) {
    ++p_;
    Json::array_t* items = nullptr;
    if (out) {
      *out = Json::array();
      items = &out->get_ref<Json::array_t&>();
    }
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Json item;
      if (!value(items ? &item : nullptr, depth, kOffPath)) return false;
      if (items) items->push_back(std::move(item));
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
  bool object(Json* out, int depth, std::size_t on_path) {
    ++p_;
    Members gathered;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      if (out) *out = Json::object();
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      std::size_t next = kOffPath;
      if (on_path != kOffPath && key == drop_[on_path]) next = on_path + 1;
      const bool keep = out && next != drop_.size();
      Json item;
      if (!value(keep ? &item : nullptr, depth, next == drop_.size() ? kOffPath : next)) return false;
      if (keep) gathered.emplace_back(std::string(key), std::move(item));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        if (out) *out = object_from_members(gathered);
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  const char* p_;
  const char* end_;
  std::span<const std::string_view> drop_;
};

// Json::parse takes a NUL byte for the end of the input and ignores whatever follows it. The same
// text with another byte that cannot follow a value in its place gives Json::parse's own error
// for trailing characters, at the same line and column; only the byte's name is put back.
std::string trailing_nul_error(std::string_view text, std::size_t at) {
  std::string copy(text);
  copy[at] = '\x01';
  DomBuilder builder;
  if (Json::sax_parse(copy, &builder)) return "syntax error: unexpected NUL byte after the value";
  std::string error = builder.error();
  static constexpr std::string_view kShown = "<U+0001>";
  static constexpr std::string_view kNul = "<U+0000>";
  for (auto pos = error.find(kShown); pos != std::string::npos; pos = error.find(kShown, pos + kNul.size())) {
    error.replace(pos, kShown.size(), kNul);
  }
  return error;
}

}  // namespace

void erase_path(Json& root, std::span<const std::string_view> path) {
  Json* at = &root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!at->is_object()) return;
    auto& members = at->get_ref<Json::object_t&>();
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == path[i]; });
    if (it == members.end()) return;
    if (i + 1 == path.size()) {
      members.erase(it);
      return;
    }
    at = &it->second;
  }
}

Result<Json> parse_dom(std::string_view text, std::span<const std::string_view> drop) {
  if (auto quick = QuickReader(text, drop).read()) return std::move(*quick);
  // Json::parse refuses lone surrogate escapes, which read as U+FFFD here.
  const auto mended = mend_lone_surrogates(text);
  if (mended) text = *mended;
  try {
    DomBuilder builder;
    if (!Json::sax_parse(text, &builder)) return fail(builder.error());
    // Parsed up to a NUL byte, which cannot be inside the value: what follows it is not read.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) return fail(trailing_nul_error(text, nul));
    Json root = builder.take();
    if (!drop.empty()) erase_path(root, drop);
    return root;
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace lumo::json
