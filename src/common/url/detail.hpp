// Internals shared by the URL parser and the host parser: error texts, percent-encode sets, UTF-8 repair.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::url::detail {

// The failure texts; every parse failure is one of these.
inline constexpr const char* kEmptyHost = "empty host";
inline constexpr const char* kInvalidIdn = "invalid international domain name";
inline constexpr const char* kInvalidPort = "invalid port number";
inline constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
inline constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
inline constexpr const char* kInvalidDomainChar = "invalid domain character";
inline constexpr const char* kNoBase = "relative URL without a base";
inline constexpr const char* kCannotBeABaseBase = "relative URL with a cannot-be-a-base base";
inline constexpr const char* kOverflow = "URLs more than 4 GB are not supported";

// Percent-encode sets as bits; each set includes the ones before it (except special-query, which only adds
// to query), so a byte's mask says which sets contain it.
enum EncodeSet : std::uint8_t {
  kC0ControlSet = 1,
  kFragmentSet = 2,
  kQuerySet = 4,
  kSpecialQuerySet = 8,
  kPathSet = 16,
  kUserinfoSet = 32,
  kComponentSet = 64,
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const bool c0 = b < 0x20 || b > 0x7E;
    const bool fragment = c0 || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    const bool query = c0 || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    const bool special_query = query || b == '\'';
    const bool path = query || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    const bool userinfo = path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
                          b == '|';
    const bool component = userinfo || (b >= '$' && b <= '&') || b == '+' || b == ',';
    t[b] = static_cast<std::uint8_t>((c0 ? kC0ControlSet : 0) | (fragment ? kFragmentSet : 0) |
                                     (query ? kQuerySet : 0) | (special_query ? kSpecialQuerySet : 0) |
                                     (path ? kPathSet : 0) | (userinfo ? kUserinfoSet : 0) |
                                     (component ? kComponentSet : 0));
  }
  return t;
}
inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

// Appends one byte of UTF-8 text, percent-encoded when `set` contains it. Every set contains all non-ASCII
// bytes, so encoding byte by byte equals encoding the code point's UTF-8 form.
inline void append_encoded(unsigned char b, EncodeSet set, std::string& out) {
  if (kEncodeTable[b] & set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const char esc[3] = {'%', hex[b >> 4], hex[b & 0xF]};
    out.append(esc, 3);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

inline void append_encoded(std::string_view text, EncodeSet set, std::string& out) {
  for (const char ch : text) append_encoded(static_cast<unsigned char>(ch), set, out);
}

// Percent-decodes bytes ("%41" → "A"; a '%' not followed by two hex digits stays as is).
std::string percent_decode(std::string_view input);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Replaces each maximal ill-formed subsequence with U+FFFD, as the Encoding Standard's UTF-8 decoder does.
std::string repair_utf8(std::string_view text);

// The host parser: the serialized host (domain, dotted IPv4, "[IPv6]" or opaque host) into `out`; returns
// nullptr on success or one of the failure texts.
const char* parse_host(std::string_view input, bool is_opaque, std::string& out);

// Domain to ASCII into `out`; nullptr on success or a failure text.
const char* domain_to_ascii_into(std::string_view domain, bool be_strict, std::string& out);

}  // namespace lumo::url::detail
