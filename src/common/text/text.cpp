/*
 * Turns bytes in a labelled encoding into UTF-8 text. A byte-order mark overrides the label;
 * otherwise the label is trimmed, lower-cased and looked up in a sorted table to get a canonical
 * name, and a label that is not found is treated as UTF-8. UTF-8 and UTF-16 are decoded by hand,
 * single-byte encodings through per-encoding tables built once from iconv and cached behind a
 * mutex, and multi-byte ones by streaming through iconv; bytes that do not decode become U+FFFD.
 */
#include "common/text/text.hpp"

#include "common/utf8.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace lumo::text {

namespace {

struct LabelRow {
  std::string_view label;
  std::string_view name;
};

// Rows must be sorted by lower-case label in byte order, because encoding_for_label searches them
// with lower_bound.
constexpr LabelRow kLabels[] = {
#include "common/text/encoding_labels.inc"
};

constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The Encoding Standard's UTF-8 decoder: each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  // needed counts the continuation bytes still expected and seen those already taken; lower and
  // upper bound the next continuation byte, and they narrow after E0, ED, F0 and F4 to refuse
  // overlong forms, surrogates and code points above U+10FFFF.
  char32_t cp = 0;
  int needed = 0, seen = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < in.size();) {
    const std::uint8_t b = in[i];
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        // Bytes 0x80-0xC1 and 0xF5-0xFF cannot start a sequence, so each one becomes one U+FFFD.
        utf8::append(out, kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte is not consumed: it may start the next sequence.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      utf8::append(out, kReplacement);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      utf8::append(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // A sequence cut off by the end of input gives one U+FFFD; for example, E2 82 alone yields one
  // replacement.
  if (needed != 0) utf8::append(out, kReplacement);
  return out;
}

// Pairs bytes into 16-bit units in the given byte order and joins a lead surrogate with the
// trailing one that follows. For example, little-endian 3D D8 00 DE gives units D83D and DE00, and
// 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
std::string decode_utf16(std::span<const std::uint8_t> in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  std::optional<std::uint8_t> lead_byte;
  std::optional<char16_t> lead_surrogate;
  for (std::uint8_t b : in) {
    if (!lead_byte) {
      lead_byte = b;
      continue;
    }
    const char16_t unit = big_endian ? static_cast<char16_t>((*lead_byte << 8) | b)
                                     : static_cast<char16_t>((b << 8) | *lead_byte);
    lead_byte.reset();
    if (lead_surrogate) {
      const char16_t lead = *lead_surrogate;
      lead_surrogate.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        utf8::append(out, 0x10000 + ((char32_t(lead) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      utf8::append(out, kReplacement);  // lone lead surrogate; the unit itself is decoded below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      utf8::append(out, kReplacement);
    } else {
      utf8::append(out, unit);
    }
  }
  // An odd trailing byte or a lead surrogate still waiting at the end gives one U+FFFD, even when
  // both are left over.
  if (lead_byte || lead_surrogate) utf8::append(out, kReplacement);
  return out;
}

// The iconv names of the WHATWG legacy encodings. GBK decodes as gb18030, Shift_JIS and EUC-KR
// as their Windows supersets, KOI8-U as KOI8-RU, as the Encoding Standard's indexes do.
constexpr std::pair<std::string_view, const char*> kSingleByte[] = {
    {"IBM866", "IBM866"},         {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"}, {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"}, {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"}, {"ISO-8859-16", "ISO-8859-16"}, {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-RU"},        {"macintosh", "MACINTOSH"},     {"windows-874", "WINDOWS-874"},
    {"windows-1250", "CP1250"},   {"windows-1251", "CP1251"},     {"windows-1252", "CP1252"},
    {"windows-1253", "CP1253"},   {"windows-1254", "CP1254"},     {"windows-1255", "CP1255"},
    {"windows-1256", "CP1256"},   {"windows-1257", "CP1257"},     {"windows-1258", "CP1258"},
    {"x-mac-cyrillic", "MACUKRAINIAN"},
};

constexpr std::pair<std::string_view, const char*> kMultiByte[] = {
    {"GBK", "GB18030"},       {"gb18030", "GB18030"},         {"Big5", "BIG5-HKSCS"}, {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "CP932"}, {"EUC-KR", "CP949"},
};

template <std::size_t N>
const char* iconv_name(const std::pair<std::string_view, const char*> (&table)[N], std::string_view name) {
  for (const auto& [whatwg, iconv] : table)
    if (whatwg == name) return iconv;
  return nullptr;
}

// Owns one iconv descriptor converting to UTF-8; a failed iconv_open stays as (iconv_t)-1, which
// ok() checks, and only an open descriptor is closed; copying is deleted so it is closed once.
class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

using ByteTable = std::array<char32_t, 128>;  // code points of 0x80..0xFF; 0 = no mapping

// Gives the code point only when the UTF-8 text is exactly one character, else 0; the lead byte
// sets the length, so E2 82 AC is 3 bytes and 0x20AC.
char32_t first_code_point(std::string_view utf8) {
  if (utf8.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(utf8[0]);
  if (b < 0x80) return b;
  const int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (utf8.size() != static_cast<std::size_t>(len)) return 0;  // not exactly one code point
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(utf8[k]) & 0x3F);
  return cp;
}

// Built once per encoding by converting each byte on its own, which also keeps the
// combining-character encodings (windows-1255, windows-1258) from composing as glibc would.
ByteTable build_table(std::string_view name, const char* from) {
  ByteTable table{};
  Iconv cd(from);
  const bool windows = name.starts_with("windows-");
  for (int i = 0; i < 128; ++i) {
    char in = static_cast<char>(0x80 + i);
    char buf[16];
    char* inp = &in;
    std::size_t inleft = 1;
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    char32_t cp = 0;
    if (cd.ok()) {
      // Each byte starts from the initial shift state, so one byte's conversion does not carry
      // into the next; the second, flushing call writes out any output iconv still holds.
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd.get(), &inp, &inleft, &outp, &outleft) != static_cast<std::size_t>(-1) &&
          iconv(cd.get(), nullptr, nullptr, &outp, &outleft) != static_cast<std::size_t>(-1))
        cp = first_code_point(std::string_view(buf, static_cast<std::size_t>(outp - buf)));
    }
    // Windows code pages pass their unassigned C1 bytes through as the C1 controls.
    if (cp == 0 && windows && i < 0x20) cp = static_cast<char32_t>(0x80 + i);
    table[i] = cp;
  }
  return table;
}

// Tables are built lazily under the mutex and kept for the life of the process; the returned
// reference stays valid because std::map does not move its elements when others are inserted.
const ByteTable& table_for(std::string_view name, const char* iconv) {
  static std::mutex mutex;
  static std::map<std::string, ByteTable, std::less<>> tables;
  std::lock_guard lock(mutex);
  auto it = tables.find(name);
  if (it == tables.end()) it = tables.emplace(std::string(name), build_table(name, iconv)).first;
  return it->second;
}

std::string decode_single_byte(std::span<const std::uint8_t> in, const ByteTable& table) {
  std::string out;
  out.reserve(in.size());
  for (std::uint8_t b : in) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      const char32_t cp = table[b - 0x80];
      utf8::append(out, cp ? cp : kReplacement);
    }
  }
  return out;
}

std::string decode_with_iconv(std::span<const std::uint8_t> in, const char* iconv_from) {
  Iconv cd(iconv_from);
  if (!cd.ok()) return decode_single_byte(in, ByteTable{});  // ASCII survives, the rest is U+FFFD
  std::string out;
  char buf[4096];
  char* inp = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  std::size_t inleft = in.size();
  while (true) {
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    // Converts in 4 KiB chunks, with errno saved before anything else can change it. E2BIG only
    // means the buffer filled, so the loop appends it and goes on. EILSEQ writes one U+FFFD and
    // skips one byte to resume; otherwise one U+FFFD ends the loop.
    const std::size_t r = iconv(cd.get(), &inp, &inleft, &outp, &outleft);
    const int err = errno;
    out.append(buf, static_cast<std::size_t>(outp - buf));
    if (r != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) continue;
    utf8::append(out, kReplacement);
    if (err == EILSEQ && inleft > 0) {
      ++inp;
      --inleft;
      continue;
    }
    break;  // EINVAL: an incomplete sequence at the end
  }
  // A final call with no input lets iconv write out any output it still holds.
  char* outp = buf;
  std::size_t outleft = sizeof buf;
  iconv(cd.get(), nullptr, nullptr, &outp, &outleft);
  out.append(buf, static_cast<std::size_t>(outp - buf));
  return out;
}

}  // namespace

// Surrounding ASCII white space is dropped and A-Z are lowered before an exact match, so "
// UTF-8\n" is looked up as "utf-8"; a label missing from the table gives nullopt.
std::optional<std::string> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  std::string key(label);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                                   [](const LabelRow& row, const std::string& k) { return row.label < k; });
  if (it == std::end(kLabels) || it->label != key) return std::nullopt;
  return std::string(it->name);
}

std::string decode_to_utf8(std::span<const std::uint8_t> bytes, std::string_view label) {
  // A byte-order mark wins over the label and is stripped: EF BB BF selects UTF-8, FF FE
  // little-endian UTF-16 and FE FF big-endian UTF-16.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return decode_utf8(bytes.subspan(3));
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return decode_utf16(bytes.subspan(2), false);
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return decode_utf16(bytes.subspan(2), true);

  // A label not found in the table falls back to UTF-8.
  const std::string name = encoding_for_label(label).value_or("UTF-8");
  if (name == "UTF-8") return decode_utf8(bytes);
  if (name == "UTF-16LE") return decode_utf16(bytes, false);
  if (name == "UTF-16BE") return decode_utf16(bytes, true);
  if (name == "replacement") {
    // Encodings that are unsafe to decode come out as one replacement character.
    std::string out;
    // Empty input stays empty; any other input, whatever its length, becomes exactly one U+FFFD.
    if (!bytes.empty()) utf8::append(out, kReplacement);
    return out;
  }
  if (name == "x-user-defined") {
    std::string out;
    // High bytes map into U+F780-U+F7FF, so 0x80 gives U+F780 and 0xFF gives U+F7FF.
    for (std::uint8_t b : bytes) utf8::append(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
    return out;
  }
  // A name in neither table is decoded as UTF-8.
  if (const char* iconv = iconv_name(kSingleByte, name)) return decode_single_byte(bytes, table_for(name, iconv));
  if (const char* iconv = iconv_name(kMultiByte, name)) return decode_with_iconv(bytes, iconv);
  return decode_utf8(bytes);
}

std::string decode_to_utf8(std::string_view bytes, std::string_view label) {
  // Views the string's characters as unsigned bytes without copying them and decodes them the same
  // way.
  return decode_to_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                        label);
}

}  // namespace lumo::text
