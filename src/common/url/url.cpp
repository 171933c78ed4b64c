// The basic URL parser as a byte-wise state machine over UTF-8: every branch of the URL Standard depends on an
// ASCII code point only, and all non-ASCII bytes are percent-encoded or handed to the host parser whole.
#include "common/url/url.hpp"

#include "common/url/detail.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

namespace lumo::url {

using namespace detail;

namespace {

// Parses URL text into a Url by stepping through these states one byte at a time, and also
// serializes and edits the result. parse trims the input and calls Parser::run with no override.
// The setters run a copy of the URL from a given start state and keep the copy only when run
// returns nullptr. Parser::run first drops tabs and newlines and repairs ill-formed UTF-8. Each
// state then reads the current and next byte, may move the position back or ahead, and fills the
// URL's fields, while a shared buffer collects the component being read. Runs of plain bytes are
// found with stop and encode tables, and href and size_bound rebuild or bound the serialization
// from the same fields.
enum class State {
  none,  // no state override
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// A setter's refusal; never shown, setters leave the URL unchanged.
constexpr const char* kSetterRefused = "refused";

// Below zero, so it never equals a byte, because bytes are read as 0..255; c takes this value when
// p reaches n.
constexpr int kEof = -1;

// default_port -1 means the scheme has no default port, as with file and every non-special scheme.
struct SchemeInfo {
  bool special = false;
  int default_port = -1;
};

// An exact, case-sensitive match, so callers pass the scheme already lowercased.
SchemeInfo scheme_info(std::string_view s) {
  if (s == "http" || s == "ws") return {true, 80};
  if (s == "https" || s == "wss") return {true, 443};
  if (s == "ftp") return {true, 21};
  if (s == "file") return {true, -1};
  return {};
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Accepts both "C:" and "C|"; the normalized form below accepts only ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// "C:" and "C:/x" qualify, "C:x" does not, since a third byte must end the segment.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Only a is lowercased, so b must already be lower case, as every literal passed here is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
// Through iequals, ".%2E" and "%2E%2e" count as well.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Covers bytes 0x00 through 0x20, the C0 controls and space that parse trims.
bool is_c0_or_space(char ch) { return static_cast<unsigned char>(ch) <= 0x20; }

// Bytes that end a state's run of plain bytes, as bits.
constexpr unsigned kAuthorityStops = 1;
constexpr unsigned kHostStops = 2;
constexpr unsigned kSlashStop = 4;
constexpr unsigned kBackslashStop = 8;

// A byte gets one bit per stop set that contains it, so a state ORs the sets it needs and tests
// them with a single lookup; '/' carries kAuthorityStops, kHostStops and kSlashStop.
constexpr std::array<std::uint8_t, 256> make_stop_table() {
  std::array<std::uint8_t, 256> t{};
  for (const char ch : std::string_view("@/?#")) t[static_cast<unsigned char>(ch)] |= kAuthorityStops;
  // '[' and ']' end a host run so that the host state sees them one at a time and can track
  // whether it is inside an IPv6 literal.
  for (const char ch : std::string_view(":/?#[]")) t[static_cast<unsigned char>(ch)] |= kHostStops;
  t['/'] |= kSlashStop;
  t['\\'] |= kBackslashStop;
  return t;
}
constexpr std::array<std::uint8_t, 256> kStopTable = make_stop_table();

// Both the cleaned input and the parsed result are checked against this and fail with kOverflow
// when larger.
constexpr std::size_t kMaxUrlBytes = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// A friend of Url, so it reads and writes Url's private fields directly.
class Parser {
 public:
  // Runs the state machine on `input` (already trimmed for a fresh parse) into `url`. Returns nullptr on
  // success (or a setter's normal early end) and a failure text otherwise.
  static const char* run(std::string_view input, const Url* base, Url& url, State state_override);

  static void shorten_path(Url& url) {
    auto& path = url.path_;
    if (url.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  static bool includes_credentials(const Url& url) { return !url.username_.empty() || !url.password_.empty(); }

  // An upper bound on href's length: each component's size, one separator per path segment, query
  // and fragment, and 16 bytes for the fixed punctuation ("//", ":", "@", "/.") and up to five
  // port digits. href reserves with it, and run compares it to kMaxUrlBytes.
  static std::size_t size_bound(const Url& url) {
    std::size_t n = url.scheme_.size() + url.username_.size() + url.password_.size() + 16;
    if (url.host_) n += url.host_->size();
    for (const auto& segment : url.path_) n += segment.size() + 1;
    if (url.opaque_path_) n += url.opaque_path_->size();
    if (url.query_) n += url.query_->size() + 1;
    if (url.fragment_) n += url.fragment_->size() + 1;
    return n;
  }
};

const char* Parser::run(std::string_view raw, const Url* base, Url& url, State state_override) {
  // Tabs and newlines are dropped anywhere; ill-formed UTF-8 becomes U+FFFD like a scalar-value string would.
  std::string cleaned;
  std::string_view input = raw;
  bool has_tab_or_newline = false;
  bool has_non_ascii = false;
  // Scanning first lets input with no tab, newline or non-ASCII byte be parsed in place without a
  // copy.
  for (const char ch : input) {
    has_tab_or_newline |= ch == '\t' || ch == '\n' || ch == '\r';
    has_non_ascii |= static_cast<unsigned char>(ch) >= 0x80;
  }
  if (has_tab_or_newline) {
    cleaned.reserve(input.size());
    for (const char ch : input) {
      if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
    }
    input = cleaned;
  }
  // Validated only when a byte ≥ 0x80 was seen, since pure ASCII is always valid UTF-8.
  if (has_non_ascii && !is_valid_utf8(input)) {
    cleaned = repair_utf8(input);
    input = cleaned;
  }
  // Checked after cleaning, so removed bytes do not count toward the limit.
  if (input.size() > kMaxUrlBytes) return kOverflow;

  const bool has_override = state_override != State::none;
  // A setter starts in its override state, and has_override then makes many branches stop early
  // instead of moving on.
  State state = has_override ? state_override : State::scheme_start;
  std::string buffer;
  buffer.reserve(input.size());
  // These flags persist across iterations: at_sign_seen and password_token_seen for the authority
  // state, inside_brackets for the host state.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // Follows the scheme as it becomes known; for a setter it starts from the URL's current scheme.
  bool special = url.is_special();
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // End of the run of bytes from `from` that a state copies unchanged: none in `stops`, none in `set`.
  auto plain_run = [&](std::ptrdiff_t from, unsigned stops, EncodeSet set) {
    std::ptrdiff_t q = from;
    while (q < n) {
      const auto b = static_cast<unsigned char>(input[q]);
      // A byte ends the run if its encode bits meet set or its stop bits meet stops; kNoSet or 0
      // disables that half. If the first byte already stops, from is returned and callers handle
      // that byte alone.
      if ((kEncodeTable[b] & set) || (kStopTable[b] & stops)) break;
      ++q;
    }
    return q;
  };
  const EncodeSet kNoSet = static_cast<EncodeSet>(0);

  // p indexes input. A state that does --p sees the same byte again in its new state, and ++p
  // skips one extra byte. At p == n, every state gets one step with c == kEof.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    // Lookahead used to detect "//" and a space just before '?' or '#'.
    const int next = p + 1 < n ? static_cast<unsigned char>(input[p + 1]) : kEof;

    switch (state) {
      case State::none:
        return kSetterRefused;

      case State::scheme_start:
        // A setter whose value does not start with a letter is refused; set_protocol("") sees only
        // ':'.
        if (is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::scheme;
        } else if (!has_override) {
          state = State::no_scheme;
          --p;
        } else {
          return kSetterRefused;
        }
        break;

      case State::scheme:
        // Lowercased while collected, so "HTTP:" yields "http".
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(c));
        } else if (c == ':') {
          const SchemeInfo info = scheme_info(buffer);
          // These refusals return nullptr before the copy's scheme changes, so the setter commits
          // an unchanged URL. Switching between special and non-special, switching to file with
          // credentials or a port, and leaving file with an empty host are all ignored this way.
          if (has_override) {
            if (special != info.special) return nullptr;
            if ((includes_credentials(url) || url.port_) && buffer == "file") return nullptr;
            if (url.scheme_ == "file" && url.host_ && url.host_->empty()) return nullptr;
          }
          url.scheme_ = buffer;
          special = info.special;
          if (has_override) {
            if (url.port_ && static_cast<int>(*url.port_) == info.default_port) url.port_.reset();
            return nullptr;
          }
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::file;
          } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (next == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            // Any other non-special URL keeps everything after ':' as one opaque string, as in
            // "mailto:x".
            url.opaque_path_.emplace();
            state = State::opaque_path;
          }
        } else if (!has_override) {
          buffer.clear();
          state = State::no_scheme;
          // The loop raises p to 0, so the whole input is re-read as relative; "ab/c" ends up here
          // at '/'.
          p = -1;
        } else {
          return kSetterRefused;
        }
        break;

      case State::no_scheme:
        if (base == nullptr) return kNoBase;
        // A base with an opaque path can only supply a fragment: "#f" against "mailto:x" works,
        // "y" fails.
        if (base->opaque_path_ && c != '#') return kCannotBeABaseBase;
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          special = base->is_special();
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          url.fragment_.emplace();
          state = State::fragment;
        } else if (base->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        // With "//", both slashes are consumed: ++p here plus the loop's own increment.
        if (c == '/' && next == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      // Reached only through no_scheme or special_relative_or_authority, and both require a
      // non-null base, so base is dereferenced without a check.
      case State::relative:
        url.scheme_ = base->scheme_;
        special = base->is_special();
        if (c == '/' || (special && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        // Missing slashes are tolerated: for "http:h", --p makes the next state re-read 'h'. The
        // next state skips any run of '/' and '\'.
        state = State::special_authority_ignore_slashes;
        if (c == '/' && next == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A second '@' shows the earlier one was part of the userinfo, so it is kept as "%40"
          // ahead of the new text: "a@b@h" gives username "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char ch : buffer) {
            // Only the first ':' splits username from password; later colons go through
            // append_encoded into the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(static_cast<unsigned char>(ch), kUserinfoSet,
                           password_token_seen ? url.password_ : url.username_);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return kEmptyHost;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          // Copies everything up to the next stop in one step, then leaves p on the run's last
          // byte so the loop resumes at the stop.
          const std::ptrdiff_t end = plain_run(p, kAuthorityStops | (special ? kBackslashStop : 0), kNoSet);
          buffer.append(input.substr(p, end - p));
          p = end - 1;
        }
        break;

      case State::host:
      case State::hostname:
        if (has_override && url.scheme_ == "file") {
          --p;
          state = State::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return kEmptyHost;
          if (state_override == State::hostname) return kSetterRefused;
          std::string host;
          if (const char* error = parse_host(buffer, !special, host)) return error;
          url.host_ = std::move(host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return kEmptyHost;
          if (has_override && buffer.empty() && (includes_credentials(url) || url.port_)) return kSetterRefused;
          std::string host;
          if (const char* error = parse_host(buffer, !special, host)) return error;
          url.host_ = std::move(host);
          buffer.clear();
          state = State::path_start;
          if (has_override) return nullptr;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // '[', ']' and ':' are host stops, so plain_run returns p for them; max keeps at least
          // one byte so p always advances. In "[::1]", the brackets and each colon are appended
          // one at a time.
          const std::ptrdiff_t end = std::max(p + 1, plain_run(p, kHostStops | (special ? kBackslashStop : 0), kNoSet));
          buffer.append(input.substr(p, end - p));
          p = end - 1;
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\') || has_override) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (const char ch : buffer) {
              // Checked per digit, so value never exceeds 65535 before a multiply and cannot wrap:
              // "8080" gives 8, 80, 808, 8080, while "65536" fails.
              value = value * 10 + static_cast<std::uint32_t>(ch - '0');
              if (value > 65535) return kInvalidPort;
            }
            if (static_cast<int>(value) == scheme_info(url.scheme_).default_port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(value);
            }
            buffer.clear();
            if (has_override) return nullptr;
          }
          if (has_override) return kSetterRefused;
          state = State::path_start;
          --p;
        } else {
          return kInvalidPort;
        }
        break;

      case State::file:
        url.scheme_ = "file";
        special = true;
        // File URLs always get a host, empty unless one is set below.
        url.host_.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(input.substr(p))) {
              shorten_path(url);
            } else {
              url.path_.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(input.substr(p)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!has_override && is_windows_drive_letter(buffer)) {
            state = State::path;  // the buffer is kept: it is the path's first segment
          } else if (buffer.empty()) {
            url.host_.emplace();
            if (has_override) return nullptr;
            state = State::path_start;
          } else {
            std::string host;
            if (const char* error = parse_host(buffer, false, host)) return error;
            if (host == "localhost") host.clear();
            url.host_ = std::move(host);
            if (has_override) return nullptr;
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          // Consumes one leading slash or backslash; the path state handles the rest.
          if (c != '/' && c != '\\') --p;
        } else if (!has_override && c == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (!has_override && c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        } else if (has_override && !url.host_) {
          url.path_.emplace_back();
        }
        break;

      case State::path:
        // Outside a setter, '?' and '#' end the path. Under a setter they fall to the encoding
        // branch below.
        if (c == kEof || c == '/' || (special && c == '\\') || (!has_override && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special && c == '\\');
          // At the end of the path, "." and ".." leave an empty segment so the path ends in a
          // slash: "/a/b/.." gives ["a", ""], "/a/../c" gives ["c"].
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path_.emplace_back();
          } else {
            // Only the first segment of a file path is normalized, from "C|" to "C:".
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          }
        } else if (const std::ptrdiff_t end = plain_run(p, kSlashStop | (special ? kBackslashStop : 0), kPathSet); end > p) {
          buffer.append(input.substr(p, end - p));  // '?' and '#' are in the path set
          p = end - 1;
        } else {
          // Reached when the byte is in the path set, so it goes through append_encoded by itself.
          append_encoded(static_cast<unsigned char>(c), kPathSet, buffer);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded so that it survives re-parsing.
          *url.opaque_path_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          // Other bytes use only the C0 control set, so most punctuation stays unchanged.
          append_encoded(static_cast<unsigned char>(c), kC0ControlSet, *url.opaque_path_);
        }
        break;

      case State::query:
        // A query setter keeps '#' in the query, where the query set handles it.
        if (c == '#' && !has_override) {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          const EncodeSet set = special ? kSpecialQuerySet : kQuerySet;
          // stops is 0, so only bytes in the encode set end the run.
          if (const std::ptrdiff_t end = plain_run(p, 0, set); end > p) {
            url.query_->append(input.substr(p, end - p));  // '#' is in both query sets
            p = end - 1;
          } else {
            append_encoded(static_cast<unsigned char>(c), set, *url.query_);
          }
        }
        break;

      case State::fragment:
        // At EOF plain_run returns p, so nothing is appended.
        if (const std::ptrdiff_t end = plain_run(p, 0, kFragmentSet); end > p) {
          url.fragment_->append(input.substr(p, end - p));
          p = end - 1;
        } else if (c != kEof) {
          append_encoded(static_cast<unsigned char>(c), kFragmentSet, *url.fragment_);
        }
        break;
    }
    // Ends after the EOF step. A state that stepped back at EOF has set p below n, so EOF is
    // processed again in its new state first.
    if (p >= n) break;
  }
  // Checked again because percent-encoding and components copied from the base can make the result
  // larger than the input.
  if (size_bound(url) > kMaxUrlBytes) return kOverflow;
  return nullptr;
}

Result<Url> parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces are not part of the URL.
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  Url url;
  // fail wraps the failure text in the Result.
  if (const char* error = Parser::run(input, base, url, State::none)) return fail(error);
  return url;
}

std::string Url::href() const {
  std::string out;
  // Reserving size_bound means out does not need to grow while appending.
  out.reserve(Parser::size_bound(*this));
  out += scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    // A password without a username still writes '@': user "" with password "p" gives "//:p@h".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";  // keeps "//" at the start of the path from reading as an authority
  }
  if (opaque_path_) {
    out += *opaque_path_;
  } else {
    for (const auto& segment : path_) {
      out.push_back('/');
      out += segment;
    }
  }
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  const int port = scheme_info(scheme_).default_port;
  if (port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // An empty query gives "" just as a missing one does.
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

bool Url::is_special() const { return scheme_info(scheme_).special; }

std::string Url::origin() const {
  // A blob URL takes the origin of the URL in its path, but only when that URL is http or https.
  if (scheme_ == "blob") {
    const auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_.value_or("");
    // port_ holds only non-default ports, so default ones are left out of the origin.
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";  // file and non-special URLs have opaque origins
}

void Url::set_protocol(std::string_view value) {
  std::string input(value);
  // The appended ':' leads the scheme state into its setter branch, which returns once the scheme
  // is set.
  input.push_back(':');
  Url copy = *this;
  // Only the copy is edited, so a refusal leaves *this as it was.
  if (Parser::run(input, nullptr, copy, State::scheme_start) == nullptr) *this = std::move(copy);
}

void Url::set_pathname(std::string_view value) {
  // URLs with an opaque path keep it; this setter does nothing for them.
  if (opaque_path_) return;
  Url copy = *this;
  copy.path_.clear();
  // The value is not trimmed and is parsed from path_start into the emptied path, replacing the
  // old segments.
  if (Parser::run(value, nullptr, copy, State::path_start) == nullptr) *this = std::move(copy);
}

}  // namespace lumo::url
