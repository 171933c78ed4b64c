// Host parsing: domains (UTS #46 through ICU), IPv4, IPv6 and opaque hosts; percent-decoding and UTF-8 repair.
#include "common/url/detail.hpp"
#include "common/url/url.hpp"
#include "common/utf8.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

namespace lumo::url::detail {
namespace {

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::uint8_t kForbiddenHost = 1;
constexpr std::uint8_t kForbiddenDomain = 2;

constexpr std::array<std::uint8_t, 256> make_forbidden_table() {
  std::array<std::uint8_t, 256> t{};
  for (const char ch : std::string_view("\t\n\r #/:<>?@[\\]^|")) {
    t[static_cast<unsigned char>(ch)] = kForbiddenHost | kForbiddenDomain;
  }
  t[0] = kForbiddenHost | kForbiddenDomain;
  for (int c = 1; c < 0x20; ++c) t[c] |= kForbiddenDomain;
  t['%'] |= kForbiddenDomain;
  t[0x7F] |= kForbiddenDomain;
  return t;
}
constexpr std::array<std::uint8_t, 256> kForbiddenTable = make_forbidden_table();

bool is_forbidden_host_code_point(unsigned char c) { return kForbiddenTable[c] & kForbiddenHost; }
bool is_forbidden_domain_code_point(unsigned char c) { return kForbiddenTable[c] & kForbiddenDomain; }

bool contains_control(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool contains_forbidden_domain_code_point(std::string_view s) {
  for (const char ch : s) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return true;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  for (const char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

void append_lower(std::string_view s, std::string& out) {
  for (const char ch : s) {
    out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
  }
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// UTS #46 mapping changes of Unicode 15.1 and 16.0 for characters that ICU 72's tables (Unicode 15.0) still
// disallow or map otherwise: case pairs and CJK compatibility ideographs whose IDNA2003-era exclusion was lifted,
// capital sharp s, and invisible format characters that are now ignored. Sorted; `to` 0 means "ignored".
struct NewerMapping {
  char32_t first;
  char32_t last;
  char32_t to;  // the mapping of `first`; later code points of the range map to consecutive ones
};
constexpr NewerMapping kNewerMappings[] = {
    {0x04C0, 0x04C0, 0x04CF},   {0x10A0, 0x10C5, 0x2D00},   {0x180E, 0x180E, 0},        {0x1E9E, 0x1E9E, 0x00DF},
    {0x2061, 0x2063, 0},        {0x206A, 0x206F, 0},        {0x2132, 0x2132, 0x214E},   {0x2183, 0x2183, 0x2184},
    {0x2F868, 0x2F868, 0x36FC}, {0x2F874, 0x2F874, 0x5F53}, {0x2F91F, 0x2F91F, 0x243AB}, {0x2F95F, 0x2F95F, 0x7AEE},
    {0x2F9BF, 0x2F9BF, 0x45D7},
};

// The code point of the well-formed UTF-8 sequence at `i`; advances `i` past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

const NewerMapping* find_newer_mapping(char32_t cp) {
  if (cp < kNewerMappings[0].first) return nullptr;
  const auto* it = std::upper_bound(std::begin(kNewerMappings), std::end(kNewerMappings), cp,
                                    [](char32_t c, const NewerMapping& m) { return c < m.first; });
  --it;
  return cp <= it->last ? it : nullptr;
}

// Applies kNewerMappings to well-formed UTF-8; false (and `out` untouched) when none applies.
bool apply_newer_mappings(std::string_view text, std::string& out) {
  std::size_t i = 0;
  std::size_t copied = 0;
  bool changed = false;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(text, i);
    const NewerMapping* m = find_newer_mapping(cp);
    if (m == nullptr) continue;
    if (!changed) {
      out.clear();
      out.reserve(text.size());
      changed = true;
    }
    out.append(text.substr(copied, at - copied));
    if (m->to != 0) utf8::append(out, m->to + (cp - m->first));
    copied = i;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

// UTS #46 as the URL Standard sets it up: CheckBidi, CheckJoiners, non-transitional, no STD3 rules. ICU
// always applies CheckHyphens and VerifyDnsLength, so their errors are waived by kWaivedErrors.
const icu::IDNA* uts46() {
  static const icu::IDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::IDNA* opened = icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kWaivedErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                        UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                        UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// With CheckHyphens off, a label must still not begin with "xn--" once its Punycode is decoded. Such an
// A-label starts with "xn--xn--" (the basic code points come first); those few are decoded to make sure.
bool has_label_decoding_to_ace_prefix(const icu::IDNA& idna, std::string_view ascii) {
  std::size_t start = 0;
  while (start <= ascii.size()) {
    std::size_t dot = ascii.find('.', start);
    if (dot == std::string_view::npos) dot = ascii.size();
    const std::string_view label = ascii.substr(start, dot - start);
    if (label.size() >= 8 && starts_with_ace_prefix(label) && starts_with_ace_prefix(label.substr(4))) {
      std::string decoded;
      icu::StringByteSink<std::string> sink(&decoded);
      icu::IDNAInfo info;
      UErrorCode status = U_ZERO_ERROR;
      idna.labelToUnicodeUTF8(icu::StringPiece(label.data(), static_cast<std::int32_t>(label.size())), sink, info,
                              status);
      if (U_FAILURE(status) || starts_with_ace_prefix(decoded)) return true;
    }
    start = dot + 1;
  }
  return false;
}

// ICU's ToASCII of `name`, appended to `out`, with the errors found; false when ICU itself fails.
bool icu_to_ascii(const icu::IDNA& idna, std::string_view name, std::string& out, std::uint32_t& errors) {
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna.nameToASCII_UTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())), sink, info, status);
  errors = info.getErrors();
  return U_SUCCESS(status);
}

// Whether ICU finds a fault of the bidi rule in `name` followed by `label`.
bool fails_bidi_with(const icu::IDNA& idna, std::string_view name, std::string_view label) {
  std::string text(name);
  text += '.';
  text += label;
  std::string ignored;
  std::uint32_t errors = 0;
  return !icu_to_ascii(idna, text, ignored, errors) || (errors & UIDNA_ERROR_BIDI) != 0;
}

// ICU puts each converted label back in place in the rest of the name, which makes one call on a
// long name quadratic in its number of non-ASCII labels. A name longer than this goes to ICU in
// runs of whole labels of about this size, split at label separators: mapping turns each into a
// full stop, and no mapping or normalisation reaches across one.
constexpr std::size_t kRunBytes = 1024;

// The length of the label separator at `i` (full stop, ideographic, fullwidth or halfwidth
// ideographic full stop), or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  if (s.size() - i < 3) return 0;
  const std::string_view three = s.substr(i, 3);
  return three == "\xE3\x80\x82" || three == "\xEF\xBC\x8E" || three == "\xEF\xBD\xA1" ? 3 : 0;
}

// The runs of `text`; the last run is empty after a final separator.
std::vector<std::string_view> split_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  // Lead bytes never occur inside a UTF-8 sequence, so every byte can be looked at.
  for (std::size_t i = kRunBytes; i < text.size(); ++i) {
    const std::size_t length = separator_at(text, i);
    if (length == 0) continue;
    runs.push_back(text.substr(start, i - start));
    start = i + length;
    i = start + kRunBytes - 1;  // the loop's step takes it to start + kRunBytes
  }
  runs.push_back(text.substr(start));
  return runs;
}

// The bidi rule spans labels: once any label holds a right-to-left character, every label must pass
// it. ICU checks that within each run; across runs it is asked with a label appended: after "0"
// (a digit cannot start a label of a bidi name) a run fails exactly when it has a right-to-left
// label, after the Hebrew letter alef (a right-to-left label that passes) exactly when one of its
// labels breaks the rule.
bool runs_pass_bidi(const icu::IDNA& idna, const std::vector<std::string_view>& runs) {
  static constexpr std::string_view kDigit = "0";
  static constexpr std::string_view kAlef = "\xD7\x90";
  const bool right_to_left = std::any_of(runs.begin(), runs.end(), [&](std::string_view run) {
    return !run.empty() && fails_bidi_with(idna, run, kDigit);
  });
  if (!right_to_left) return true;
  return std::none_of(runs.begin(), runs.end(),
                      [&](std::string_view run) { return !run.empty() && fails_bidi_with(idna, run, kAlef); });
}

// Domain to ASCII of a name with non-ASCII code points, into `out`; nullptr or a failure text.
const char* uts46_to_ascii(std::string_view domain, std::string& out) {
  const icu::IDNA* idna = uts46();
  if (idna == nullptr) return kInvalidIdn;
  std::string remapped;
  const std::string_view text = apply_newer_mappings(domain, remapped) ? std::string_view(remapped) : domain;
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return kInvalidIdn;
  out.clear();
  std::uint32_t errors = 0;
  const std::vector<std::string_view> runs = split_runs(text);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i != 0) out.push_back('.');
    if (runs[i].empty()) continue;  // the empty label after a final separator
    std::uint32_t run_errors = 0;
    if (!icu_to_ascii(*idna, runs[i], out, run_errors)) return kInvalidIdn;
    errors |= run_errors;
  }
  if ((errors & ~kWaivedErrors) != 0) return kInvalidIdn;
  if (runs.size() > 1 && !runs_pass_bidi(*idna, runs)) return kInvalidIdn;
  if ((errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && has_label_decoding_to_ace_prefix(*idna, out)) return kInvalidIdn;
  return nullptr;
}

// Strict mode adds STD3 rules (letters, digits, hyphen) and the DNS length limits on top of the lenient result.
bool passes_strict_rules(std::string_view ascii) {
  std::string_view name = ascii;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label_len = 0;
  for (const char ch : name) {
    if (ch == '.') {
      if (label_len == 0) return false;
      label_len = 0;
      continue;
    }
    const auto c = static_cast<unsigned char>(ch);
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-') return false;
    if (++label_len > 63) return false;
  }
  return label_len != 0;
}

// Parts of a dotted name, at most `N` of them; false when there are more.
template <std::size_t N>
bool split_dots(std::string_view s, std::array<std::string_view, N>& parts, std::size_t& count) {
  count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (count == N) return false;
    parts[count++] = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The IPv4 number parser; values saturate above 2^32 (they fail later anyway).
bool parse_ipv4_number(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  value = 0;
  for (const char ch : s) {
    const int d = hex_value(static_cast<unsigned char>(ch));
    if (d < 0 || d >= radix) return false;
    if (value <= (1ULL << 40)) value = value * radix + d;
  }
  return true;
}

bool ends_in_a_number(std::string_view s) {
  std::string_view last;
  const std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) {
    last = s;
  } else if (dot + 1 == s.size()) {  // trailing dot: look at the part before it
    const std::string_view rest = s.substr(0, dot);
    const std::size_t prev = rest.rfind('.');
    last = prev == std::string_view::npos ? rest : rest.substr(prev + 1);
  } else {
    last = s.substr(dot + 1);
  }
  if (!last.empty()) {
    bool digits = true;
    for (const char ch : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(ch));
    if (digits) return true;
  }
  std::uint64_t ignored = 0;
  return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view s, std::uint32_t& address) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  if (!split_dots(s, parts, count)) return false;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < count; ++i) {
    if (!parse_ipv4_number(parts[i], numbers[i])) return false;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
  }
  if (numbers[count - 1] >= (1ULL << (8 * (5 - count)))) return false;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(ipv4);
  return true;
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  out.clear();
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
}

bool parse_ipv6(std::string_view input, std::array<std::uint16_t, 8>& address) {
  address.fill(0);
  int group = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++group;
  }
  while (at(p) != -1) {
    if (group == 8) return false;
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++group;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= length;
      if (group > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_part = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return false;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_part == -1) {
            ipv4_part = number;
          } else if (ipv4_part == 0) {
            return false;
          } else {
            ipv4_part = ipv4_part * 10 + number;
          }
          if (ipv4_part > 255) return false;
          ++p;
        }
        address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + ipv4_part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[group] = static_cast<std::uint16_t>(value);
    ++group;
  }
  if (compress != -1) {
    int swaps = group - compress;
    group = 7;
    while (group != 0 && swaps > 0) {
      std::swap(address[group], address[compress + swaps - 1]);
      --group;
      --swaps;
    }
  } else if (group != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
  // The first longest run of two or more zero groups is compressed to "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.clear();
  out.push_back('[');
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out.append(i == 0 ? 2 : 1, ':');
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out.push_back(hex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char ch = input[i];
    if (ch == '%' && i + 2 < input.size()) {
      const int hi = hex_value(static_cast<unsigned char>(input[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(input[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(ch);
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b < 0x80) return 1;
  int need = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
    need = 2;
  } else if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
    need = 3;
  } else {
    return 0;
  }
  std::size_t j = i + 1;
  for (int got = 0; got < need; ++got, ++j) {
    if (j >= s.size()) {
      bad = j - i;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < lower || c > upper) {
      bad = j - i;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return j - i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(text, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(text, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

const char* domain_to_ascii_into(std::string_view domain, bool be_strict, std::string& out) {
  out.clear();
  // ICU silently drops some controls, so those are refused before it runs. Other forbidden ASCII is checked on
  // the result: NFC turns '<' or '>' followed by U+0338 into a valid character.
  if (contains_control(domain)) return kInvalidDomainChar;
  if (is_ascii(domain)) {
    // An ASCII name maps to itself lower-cased, ACE labels included.
    append_lower(domain, out);
  } else if (const char* error = uts46_to_ascii(domain, out)) {
    return error;
  }
  // Mapping can produce forbidden ASCII too (U+00A0 becomes a space, U+2A74 becomes "::=").
  if (contains_forbidden_domain_code_point(out)) return kInvalidDomainChar;
  if (out.empty()) return kEmptyHost;
  if (be_strict && !passes_strict_rules(out)) return kInvalidIdn;
  return nullptr;
}

const char* parse_host(std::string_view input, bool is_opaque, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return kInvalidIpv6;
    std::array<std::uint16_t, 8> address{};
    if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return kInvalidIpv6;
    serialize_ipv6(address, out);
    return nullptr;
  }
  if (is_opaque) {
    for (const char ch : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) return kInvalidDomainChar;
    }
    out.clear();
    append_encoded(input, kC0ControlSet, out);
    return nullptr;
  }
  const char* error = nullptr;
  if (input.find('%') == std::string_view::npos) {
    error = domain_to_ascii_into(input, false, out);  // the input is already well-formed UTF-8
  } else {
    std::string decoded = percent_decode(input);
    if (!is_valid_utf8(decoded)) decoded = repair_utf8(decoded);
    error = domain_to_ascii_into(decoded, false, out);
  }
  if (error != nullptr) return error;
  if (ends_in_a_number(out)) {
    std::uint32_t address = 0;
    if (!parse_ipv4(out, address)) return kInvalidIpv4;
    serialize_ipv4(address, out);
  }
  return nullptr;
}

}  // namespace lumo::url::detail

namespace lumo::url {

Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string text = detail::is_valid_utf8(domain) ? std::string(domain) : detail::repair_utf8(domain);
  std::string out;
  if (const char* error = detail::domain_to_ascii_into(text, be_strict, out)) return fail(error);
  return out;
}

}  // namespace lumo::url
