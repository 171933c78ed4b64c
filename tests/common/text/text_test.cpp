/*
 * Tests encoding_for_label against a table file of encoding names and their labels, and
 * decode_to_utf8 on byte strings. A label matches after ASCII white space is trimmed from both
 * ends, ignoring ASCII case, and otherwise yields nullopt. Decoding lets a byte order mark
 * override the label and falls back to UTF-8 for an unknown label. It replaces bad input with
 * U+FFFD, and multi-byte encodings are decoded through iconv.
 */
#include "common/text/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <string>

namespace lumo::text {
namespace {

// UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFFFD = "\xEF\xBF\xBD";

// Uppercases byte by byte, ASCII only. The unsigned char cast keeps std::toupper away from
// negative values, which are undefined for it.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(EncodingLabels, EveryLabelOfTheStandardTableMapsToItsName) {
  // LUMO_TESTDATA_DIR is a string literal joined to the path at compile time.
  std::ifstream in(LUMO_TESTDATA_DIR "/encoding/encodings.json");
  ASSERT_TRUE(in) << "missing encodings.json";
  const auto groups = nlohmann::json::parse(in);
  int count = 0;
  for (const auto& group : groups) {
    // The file is an array of groups; each group lists encodings with a "name" and their "labels".
    for (const auto& enc : group["encodings"]) {
      const std::string name = enc["name"];
      for (const auto& label_json : enc["labels"]) {
        const std::string label = label_json;
        SCOPED_TRACE(label);
        EXPECT_EQ(encoding_for_label(label), name);
        EXPECT_EQ(encoding_for_label(upper(label)), name);
        // Tab, LF, FF, CR and space are trimmed at both ends. The \v case in the next test shows
        // that vertical tab is not.
        EXPECT_EQ(encoding_for_label(" \t\n\f\r" + label + "\r\n "), name);
        ++count;
      }
    }
  }
  // Guards against an empty or wrong file making the loop pass with no checks.
  EXPECT_GT(count, 200);
}

TEST(EncodingLabels, UnknownOrMangledLabelsAreRefused) {
  // Inner spaces, extra characters, vertical tab and non-ASCII bytes all make a label fail to
  // match.
  for (const char* bad : {"", "  ", "utf-7", "utf 8", "utf-8x", "\v utf-8", "utf-8\xC2\xA0", "latin-1", "u\xC5\xBF" "f-8"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(encoding_for_label(bad), std::nullopt);
  }
  // The Standard's well-known aliasing: Latin-1 and ASCII labels mean windows-1252.
  EXPECT_EQ(encoding_for_label("ISO-8859-1"), "windows-1252");
  EXPECT_EQ(encoding_for_label("ascii"), "windows-1252");
  // The bare utf-16 label means little-endian.
  EXPECT_EQ(encoding_for_label("utf-16"), "UTF-16LE");
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  const char* label;
  std::string expected;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesExpectedUtf8) {
  const auto& c = GetParam();
  // The label is only used when no byte order mark is present, and the mark is dropped from the
  // output.
  EXPECT_EQ(decode_to_utf8(c.bytes, c.label), c.expected);
}

// Cases whose bytes hold a NUL need std::string(pointer, length), since a plain literal would stop
// at it. In utf16le_odd_byte, "A\0B" decodes 'A' and then one U+FFFD for the lone last byte. The
// replacement encoding gives one U+FFFD for any non-empty input and nothing for empty input. The
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(
        // Byte order marks win over the label and are removed.
        DecodeCase{"utf8_bom_over_latin1", "\xEF\xBB\xBF" "caf\xC3\xA9", "windows-1252", "caf\xC3\xA9"},
        DecodeCase{"utf16le_bom_over_utf8", std::string("\xFF\xFE" "A\0\xAC\x20", 6), "utf-8", "A\xE2\x82\xAC"},
        DecodeCase{"utf16be_bom_over_label", std::string("\xFE\xFF\0A\x20\xAC", 6), "utf-16le", "A\xE2\x82\xAC"},
        DecodeCase{"bom_only", "\xEF\xBB\xBF", "", ""},
        // UTF-8, with the Standard's maximal-subpart replacement.
        DecodeCase{"utf8_plain", "Xin ch\xC3\xA0o", "UTF-8", "Xin ch\xC3\xA0o"},
        DecodeCase{"unknown_label_is_utf8", "\xC3\xA9", "bogus", "\xC3\xA9"},
        DecodeCase{"utf8_truncated_4byte", "\xF0\x9F\x98", "utf-8", kFFFD},
        DecodeCase{"utf8_truncated_then_ascii", "\xF0\x9F\x98" "a", "utf-8", kFFFD + "a"},
        DecodeCase{"utf8_overlong", "\xC0\x80", "utf-8", kFFFD + kFFFD},
        DecodeCase{"utf8_overlong_3byte", "\xE0\x80\x80", "utf-8", kFFFD + kFFFD + kFFFD},
        DecodeCase{"utf8_surrogate", "\xED\xA0\x80", "utf-8", kFFFD + kFFFD + kFFFD},
        DecodeCase{"utf8_above_max", "\xF4\x90\x80\x80", "utf-8", kFFFD + kFFFD + kFFFD + kFFFD},
        DecodeCase{"utf8_lone_continuation", "a\x80" "b", "utf-8", "a" + kFFFD + "b"},
        DecodeCase{"utf8_astral", "\xF0\x9F\x98\x80", "utf-8", "\xF0\x9F\x98\x80"},
        // UTF-16 surrogate pairs and their faults.
        DecodeCase{"utf16le_pair", std::string("\x3D\xD8\x00\xDE", 4), "utf-16le", "\xF0\x9F\x98\x80"},
        DecodeCase{"utf16be_pair", std::string("\xD8\x3D\xDE\x00", 4), "utf-16be", "\xF0\x9F\x98\x80"},
        DecodeCase{"utf16le_lone_lead_then_char", std::string("\x3D\xD8" "A\0", 4), "utf-16le", kFFFD + "A"},
        DecodeCase{"utf16le_lone_trail", std::string("\x00\xDE", 2), "utf-16le", kFFFD},
        DecodeCase{"utf16le_lead_at_end", std::string("A\0\x3D\xD8", 4), "utf-16le", "A" + kFFFD},
        DecodeCase{"utf16le_odd_byte", std::string("A\0B", 3), "utf-16le", "A" + kFFFD},
        // Single-byte encodings.
        DecodeCase{"win1252_euro", "\x80", "windows-1252", "\xE2\x82\xAC"},
        DecodeCase{"latin1_label_is_win1252", "\x80\xE9", "iso-8859-1", "\xE2\x82\xAC\xC3\xA9"},
        DecodeCase{"ascii_label_is_win1252", "\x93q\x94", "us-ascii", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        DecodeCase{"win1252_unassigned_c1", "\x81\x8D\x8F\x90\x9D", "windows-1252", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        DecodeCase{"win1253_unassigned", "\xAA", "windows-1253", kFFFD},
        DecodeCase{"win1258_no_composition", "a\xEC", "windows-1258", "a\xCC\x81"},
        DecodeCase{"latin2", "\xA1", "latin2", "\xC4\x84"},
        DecodeCase{"win1251", "\xC0\xFF", "cp1251", "\xD0\x90\xD1\x8F"},
        DecodeCase{"koi8r", "\xC1", "koi8-r", "\xD0\xB0"},
        DecodeCase{"iso8859_3_hole", "\xA5", "iso-8859-3", kFFFD},
        // Multi-byte encodings through iconv.
        DecodeCase{"shift_jis", "\x82\xA0", "shift_jis", "\xE3\x81\x82"},
        DecodeCase{"gbk", "\xC4\xE3\xBA\xC3", "gbk", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        DecodeCase{"euc_kr", "\xC7\xD1", "euc-kr", "\xED\x95\x9C"},
        DecodeCase{"shift_jis_truncated", "a\x82", "shift_jis", "a" + kFFFD},
        // Others.
        DecodeCase{"replacement", "anything", "iso-2022-kr", kFFFD},
        DecodeCase{"replacement_empty", "", "iso-2022-kr", ""},
        DecodeCase{"x_user_defined", "a\x80\xFF", "x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo::text
