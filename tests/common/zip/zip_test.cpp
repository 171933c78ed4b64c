/*
 * Checks lumo::zip::ZipArchive against archives built in memory by ZipBuilder from ZipEntrySpec
 * values. A spec can override the CRC, local header fields, flags or the compressed bytes
 * themselves. open parses the whole archive and refuses damage to its structure. read, extract_to
 * and open_entry work on one entry and report a bad CRC, a size mismatch, a disagreeing local
 * header or an unsupported method. The tests cover every method across many sizes, both name
 * encodings, non-archives and overlapping entries. They also read archives from the zip tool when
 * it is installed, and end by flipping and truncating each byte of a small archive.
 */
#include "common/zip/zip.hpp"

#include "support/zip_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using lumo::test::ZipBuilder;
using lumo::test::ZipEntrySpec;
using lumo::zip::ZipArchive;
using ::testing::HasSubstr;

// Repeats short JSON-like records whose key cycles through 0 to 96, so the text compresses well.
// The result is cut to exactly n bytes, and 0 gives "".
std::string compressible(std::size_t n) {
  std::string s;
  s.reserve(n);
  std::size_t i = 0;
  while (s.size() < n) s += "{\"key\":" + std::to_string(i++ % 97) + ",\"value\":\"filter\"},";
  s.resize(n);
  return s;
}

// Fills n bytes from a generator seeded with n. The same size always gives the same bytes, and
// they barely compress.
std::string incompressible(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// A method label, the method number stored in the entry, and the zstd_streaming setting handed to
// ZipEntrySpec.
struct MethodCase {
  const char* label;
  std::uint16_t method;
  bool zstd_streaming;
};

class ZipMethods : public ::testing::TestWithParam<MethodCase> {};

// Sizes around the 128 KiB boundary where libarchive's Zstandard reader fails, and 2 MiB.
TEST_P(ZipMethods, RoundTripsContentOfEverySize) {
  const auto& mc = GetParam();
  // Each size is tried with text and with random content, so each method builds 14 archives. Sizes
  // 0 and 1 cover the smallest entries.
  const std::size_t sizes[] = {0, 1, 131071, 131072, 131073, 262144, 2097152};
  for (const std::size_t size : sizes) {
    for (const bool random : {false, true}) {
      SCOPED_TRACE(std::string(mc.label) + " size " + std::to_string(size) + (random ? " random" : " text"));
      ZipEntrySpec e;
      e.name = "tex.bin";
      e.content = random ? incompressible(size) : compressible(size);
      e.method = mc.method;
      e.zstd_streaming = mc.zstd_streaming;
      const std::string zip = ZipBuilder().add(e).build();
      auto archive = ZipArchive::open(zip);
      ASSERT_TRUE(archive) << archive.error();
      ASSERT_EQ(archive->size(), 1u);
      const auto& entry = archive->entries()[0];
      EXPECT_EQ(entry.method, mc.method);
      EXPECT_EQ(entry.uncompressed_size, size);
      auto content = archive->read(entry);
      ASSERT_TRUE(content) << content.error();
      // Comparing inside EXPECT_TRUE keeps a failure from printing contents up to 2 MiB long.
      EXPECT_TRUE(*content == e.content);
    }
  }
}

TEST_P(ZipMethods, BadCrcIsAnError) {
  ZipEntrySpec e;
  e.name = "a.json";
  e.content = compressible(5000);
  e.method = GetParam().method;
  // Overrides only the CRC recorded in the archive, so the content is intact but its checksum does
  // not match.
  e.crc = 0x12345678;
  const std::string zip = ZipBuilder().add(e).build();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  std::string got;
  // The sink gets every decoded chunk. The mismatch can only be known after the last chunk, so the
  // status fails after the whole content was delivered.
  auto st = archive->extract_to(archive->entries()[0], [&](std::span<const std::uint8_t> c) -> lumo::Status {
    got.append(reinterpret_cast<const char*>(c.data()), c.size());
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), HasSubstr("ZIP bad CRC in entry a.json"));
  EXPECT_THAT(st.error(), HasSubstr("should be 0x12345678"));
  EXPECT_EQ(got, e.content);  // the content itself came through whole
}

TEST_P(ZipMethods, TruncatedDataIsAnError) {
  ZipEntrySpec e;
  e.name = "cut.bin";
  e.content = compressible(300000);
  e.method = GetParam().method;
  e.zstd_streaming = GetParam().zstd_streaming;
  // The compressed bytes are built and halved first, then supplied through e.compressed. The
  // archive structure stays valid while the entry's data is cut.
  std::string data = lumo::test::zip_compress(e);
  data.resize(data.size() / 2);
  e.compressed = data;
  const std::string zip = ZipBuilder().add(e).build();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  auto content = archive->read(archive->entries()[0]);
  ASSERT_FALSE(content);
  // Whatever the method's own error is, it must name the entry.
  EXPECT_THAT(content.error(), HasSubstr("cut.bin"));
}

INSTANTIATE_TEST_SUITE_P(All, ZipMethods,
                         ::testing::Values(MethodCase{"stored", 0, false}, MethodCase{"deflate", 8, false},
                                           MethodCase{"bzip2", 12, false}, MethodCase{"zstd", 93, false},
                                           MethodCase{"zstd_stream", 93, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Zip, LargeDeflateEntryStreams) {
  // Beyond the whole-buffer limit the zlib streaming path runs.
  const std::string content = compressible(33u << 20);
  // 33 << 20 is 34,603,008 bytes, stored with deflate.
  const std::string zip = ZipBuilder().add("big.json", content, 8).build();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  std::size_t chunks = 0;
  std::string got;
  auto st = archive->extract_to(archive->entries()[0], [&](std::span<const std::uint8_t> c) -> lumo::Status {
    ++chunks;
    got.append(reinterpret_cast<const char*>(c.data()), c.size());
    return {};
  });
  ASSERT_TRUE(st) << st.error();
  // More than one chunk shows the content was delivered in pieces rather than as one buffer.
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(got == content);

  // The same entry with a wrong CRC must also fail through read, not only through extract_to.
  ZipEntrySpec bad;
  bad.name = "big.json";
  bad.content = content;
  bad.method = 8;
  bad.crc = 1;
  const std::string zip2 = ZipBuilder().add(bad).build();
  auto archive2 = ZipArchive::open(zip2);
  ASSERT_TRUE(archive2);
  auto r = archive2->read(archive2->entries()[0]);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("ZIP bad CRC"));
}

TEST(Zip, DeclaredSizeMustMatchContent) {
  // Each of methods 0, 8, 12 and 93 gets the same size mismatch.
  for (const std::uint16_t method : {0, 8, 12, 93}) {
    SCOPED_TRACE(method);
    ZipEntrySpec e;
    e.name = "x";
    e.content = compressible(1000);
    e.method = method;
    // Compresses all 1000 bytes before content is shortened. Decoding then yields 400 bytes more
    // than the entry declares.
    e.compressed = lumo::test::zip_compress(e);
    e.content.resize(600);  // directory now says 600 bytes (and the CRC of those)
    const std::string zip = ZipBuilder().add(e).build();
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive);
    auto r = archive->read(archive->entries()[0]);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("Damaged ZIP entry x"));
  }
}

// A sink that fails on its first chunk stops extraction, and read returns its error text
// unchanged.
TEST(Zip, SinkErrorStopsExtraction) {
  const std::string zip = ZipBuilder().add("a", compressible(1000), 8).build();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  auto st = archive->extract_to(archive->entries()[0],
                                [](std::span<const std::uint8_t>) -> lumo::Status { return lumo::fail("disk full"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "disk full");
}

TEST(Zip, ExtractsToFileDescriptor) {
  const std::string content = compressible(200000);
  const std::string zip = ZipBuilder().add("a", content, 93).build();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  // mkstemp replaces XXXXXX in place with a unique suffix and opens the file. The file is closed
  // before it is read back and removed afterwards.
  char path[] = "/tmp/lumo_zip_fd_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto st = archive->extract_to(archive->entries()[0], fd);
  ::close(fd);
  ASSERT_TRUE(st) << st.error();
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path);
  EXPECT_TRUE(ss.str() == content);
}

TEST(Zip, RefusesEncryptedAndUnknownMethods) {
  // Flag bit 0 marks the first entry encrypted. The second uses method 99 without that bit. The
  // third uses method 14 with no data.
  ZipEntrySpec enc;
  enc.name = "secret.png";
  enc.content = "x";
  enc.flags = 1;
  ZipEntrySpec aes;
  aes.name = "aes.png";
  aes.content = "x";
  aes.compressed = "x";
  aes.method = 99;
  ZipEntrySpec lzma;
  lzma.name = "l.png";
  lzma.compressed = "";
  lzma.method = 14;
  const std::string zip = ZipBuilder().add(enc).add(aes).add(lzma).build();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  const auto& es = archive->entries();
  EXPECT_TRUE(es[0].encrypted);
  EXPECT_TRUE(es[1].encrypted);
  // open succeeded for all three, so refusal comes only from open_entry or read, each error naming
  // its entry.
  EXPECT_EQ(archive->open_entry(es[0]).error(), "Encrypted ZIP entry is not supported: secret.png");
  EXPECT_EQ(archive->read(es[1]).error(), "Encrypted ZIP entry is not supported: aes.png");
  EXPECT_EQ(archive->read(es[2]).error(), "Unsupported ZIP compression method 14 (lzma) in entry l.png");
}

TEST(Zip, DecodesNames) {
  ZipEntrySpec cp437;
  cp437.name = "\x80\x81\xe1.png";  // Çüß in code page 437
  ZipEntrySpec utf8;
  utf8.name = "Ảnh mới.png";
  // Flag bit 11 marks the name as UTF-8, which comes back unchanged.
  utf8.flags = 1u << 11;
  ZipEntrySpec unflagged_utf8;
  unflagged_utf8.name = "é";  // bytes C3 A9 read as code page 437
  ZipEntrySpec link;
  link.name = "link";
  link.content = "../../etc/passwd";
  // Puts a Unix mode in the high 16 bits of the external attributes, which the test expects to
  // mark a symlink.
  link.external = 0120777u << 16;
  // Entries come back in the order they were added, so the directory is fourth.
  const std::string zip = ZipBuilder().add(cp437).add(utf8).add(unflagged_utf8).dir("folder/").add(link).build();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  const auto& es = archive->entries();
  ASSERT_EQ(es.size(), 5u);
  EXPECT_EQ(es[0].name, "Çüß.png");
  EXPECT_EQ(es[1].name, "Ảnh mới.png");
  EXPECT_EQ(es[2].name, "├⌐");
  EXPECT_EQ(es[3].name, "folder/");
  EXPECT_TRUE(es[3].is_dir);
  EXPECT_FALSE(es[0].is_dir);
  EXPECT_TRUE(es[4].is_symlink);
  EXPECT_FALSE(es[0].is_symlink);
  // 0xFF in code page 437 becomes a no-break space, U+00A0.
  EXPECT_EQ(lumo::zip::cp437_to_utf8(std::string("\xb0\xdb\xff", 3)), "░█\u00a0");
}

TEST(Zip, ReadsZip64AndComments) {
  const std::string content = compressible(70000);
  // The file entry comes first, followed by a directory, with ZIP64 records and an archive
  // comment.
  const std::string zip = ZipBuilder().add("a/b.json", content, 8).dir("a/").zip64().comment("made by a test").build();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 2u);
  EXPECT_EQ(archive->entries()[0].uncompressed_size, content.size());
  auto r = archive->read(archive->entries()[0]);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r == content);
}

TEST(Zip, RefusesWhatIsNotAnArchive) {
  const std::string good = ZipBuilder().add("a.png", "abc").add("b.png", compressible(1000), 8).build();
  struct Case {
    const char* label;
    std::string bytes;
    const char* error;
  };
  std::string bad_local = good;
  // Only the first byte of the first local header changes. open still succeeds, and the damage
  // shows only when that entry is read.
  bad_local[0] = 'X';
  // An end record without a comment is 22 bytes. "cut" drops the last 30 bytes, so no record
  // remains. "no central directory" keeps only those 22, so the directory offset points outside
  // them.
  const Case cases[] = {
      {"empty", "", "Not a ZIP archive: too short for an end of central directory record"},
      {"html", "<html><body><h1>404 Not Found</h1></body></html>",
       "Not a ZIP archive: end of central directory record not found"},
      {"cut", good.substr(0, good.size() - 30), "Not a ZIP archive: end of central directory record not found"},
      {"no central directory", good.substr(good.size() - 22), "Damaged ZIP archive: central directory lies outside the archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto archive = ZipArchive::open(c.bytes);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), c.error);
  }
  auto archive = ZipArchive::open(bad_local);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->read(archive->entries()[0]).error(), "Damaged ZIP entry a.png: bad local file header");
  EXPECT_TRUE(archive->read(archive->entries()[1]));
}

// Reads the little-endian 32-bit value at offset at, the byte order ZIP uses.
std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | std::uint8_t(s[at + k]);
  return v;
}

// Writes v at offset at in little-endian order.
void set32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = char((v >> (8 * k)) & 0xFF);
}

TEST(Zip, RefusesEntriesThatShareData) {
  // Many directory records for one small entry that unpacks big: each would unpack it again.
  ZipEntrySpec big;
  big.name = "big.bin";
  big.method = 93;
  // One MiB of zeros compresses to very little, so each extra record would multiply the size
  // unpacked.
  big.content = std::string(1 << 20, '\0');
  ZipBuilder bomb;
  bomb.add(big);
  // alias adds another directory record pointing at entry 0's data, giving 1000 records in all.
  for (int i = 1; i < 1000; ++i) bomb.alias(0, "copy" + std::to_string(i) + ".bin");

  // The first entry's data reaches into the second's local header.
  std::string runs_on = ZipBuilder().add("a.png", "aaaa").add("b.png", "bbbb").build();
  // The end record fills the last 22 bytes, and the field 16 bytes into it holds the central
  // directory offset.
  const std::size_t cd = get32(runs_on, runs_on.size() - 22 + 16);
  // Field 20 of the first directory record is a.png's compressed size. It is set to a.png's 4
  // bytes plus 10 more, which reach into b.png's local header.
  set32(runs_on, cd + 20, 4 + 10);

  struct Case {
    const char* label;
    std::string bytes;
    const char* error;
  };
  // open refuses each case, and the message names the later entry before the one it overlaps.
  const Case cases[] = {
      {"two records, one entry", ZipBuilder().add("a.png", "abc").add("c.png", "c").alias(0, "b.png").build(),
       "Damaged ZIP archive: entry b.png overlaps entry a.png (possible zip bomb)"},
      {"two records, one entry, ZIP64", ZipBuilder().add("a.png", "abc").alias(0, "b.png").zip64().build(),
       "Damaged ZIP archive: entry b.png overlaps entry a.png (possible zip bomb)"},
      {"a thousand records, one entry", bomb.build(),
       "Damaged ZIP archive: entry copy1.bin overlaps entry big.bin (possible zip bomb)"},
      {"data runs into the next entry", runs_on,
       "Damaged ZIP archive: entry b.png overlaps entry a.png (possible zip bomb)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto archive = ZipArchive::open(c.bytes);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), c.error);
  }
}

TEST(Zip, LocalHeaderMustAgreeWithTheDirectory) {
  struct Case {
    const char* label;
    ZipEntrySpec entry;
    bool zip64;
    const char* error;  // nullptr: reads back the content
  };
  // Builds a 5000-byte deflate entry named a.png and lets each case edit it.
  auto spec = [](auto edit) {
    ZipEntrySpec e;
    e.name = "a.png";
    e.content = compressible(5000);
    e.method = 8;
    edit(e);
    return e;
  };
  // A local size of 0 is accepted only when a data descriptor follows the data, as the descriptor
  // cases show.
  const Case cases[] = {
      {"another name", spec([](ZipEntrySpec& e) { e.local_name = "b.png"; }), false,
       "Damaged ZIP entry a.png: local header names another entry"},
      {"name of another length", spec([](ZipEntrySpec& e) { e.local_name = "a.png.exe"; }), false,
       "Damaged ZIP entry a.png: local header names another entry"},
      {"another method", spec([](ZipEntrySpec& e) { e.local_method = 0; }), false,
       "Damaged ZIP entry a.png: local header says compression method 0, the central directory 8"},
      {"another size", spec([](ZipEntrySpec& e) { e.local_size = 4000; }), false,
       "Damaged ZIP entry a.png: local header sizes differ from the central directory"},
      {"a size of 0 without a data descriptor", spec([](ZipEntrySpec& e) { e.local_size = 0; }), false,
       "Damaged ZIP entry a.png: local header sizes differ from the central directory"},
      {"another size, ZIP64", spec([](ZipEntrySpec& e) { e.local_size = 4000; }), true,
       "Damaged ZIP entry a.png: local header sizes differ from the central directory"},
      {"sizes in a data descriptor", spec([](ZipEntrySpec& e) { e.data_descriptor = true; }), false, nullptr},
      {"sizes in a data descriptor, ZIP64", spec([](ZipEntrySpec& e) { e.data_descriptor = true; }), true, nullptr},
      {"code page 437 name", spec([](ZipEntrySpec& e) { e.name = "\x80\x81.png"; }), false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A second entry follows, so the test can check that damage to the first leaves it readable.
    const std::string zip = ZipBuilder().add(c.entry).add("next.txt", "next").zip64(c.zip64).build();
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error();
    auto r = archive->read(archive->entries()[0]);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // open_entry must report the same error as read.
      EXPECT_EQ(archive->open_entry(archive->entries()[0]).error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(*r == c.entry.content);
    }
    // The other entry is not concerned.
    EXPECT_EQ(archive->read(archive->entries()[1]).value_or(""), "next");
  }
}

TEST(Zip, NameMarkedUtf8MustBeUtf8) {
  // Invalid sequences of several kinds. Each goes in the second entry, so the error names entry 1,
  // counting from 0.
  const char* bad[] = {
      "\xff.png", "a\xc3", "\xc0\xaf.png", "\xe0\x80\xaf", "\xed\xa0\x80.png", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
      "\x80", "\xe1\x80",
  };
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    ZipEntrySpec e;
    e.name = name;
    e.flags = 1u << 11;
    auto archive = ZipArchive::open(ZipBuilder().add("ok.png", "x").add(e).build());
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), "Damaged ZIP archive: name of entry 1 is marked as UTF-8 but is not valid UTF-8");
  }
  // Valid names, four-byte sequences included, must come back byte for byte.
  for (const char* name : {"😀 ảnh.png", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"}) {
    SCOPED_TRACE(name);
    ZipEntrySpec e;
    e.name = name;
    e.flags = 1u << 11;
    auto archive = ZipArchive::open(ZipBuilder().add(e).build());
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->entries()[0].name, name);
  }
  // The same bytes without the mark are code page 437.
  auto archive = ZipArchive::open(ZipBuilder().add("\xff.png", "x").build());
  // Without flag bit 11, the 0xFF byte is decoded as code page 437.
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->entries()[0].name, "\u00a0.png");
}

TEST(Zip, ReadsArchivesMadeByInfoZip) {
  // Skipped unless the zip command line tool is installed.
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip not installed";
  // The process id keeps parallel runs apart. The directory is removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("lumo_zip_infozip_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  const std::string text = compressible(100000);
  std::ofstream(dir / "sub" / "a.json", std::ios::binary) << text;
  std::ofstream(dir / "b.txt", std::ios::binary) << "hello";
  // Reading from a pipe makes zip write a data descriptor after the data.
  const std::string cmd = "cd '" + dir.string() + "' && zip -q -r t.zip sub b.txt && cat b.txt | zip -q p.zip -";
  // t.zip packs the folder and b.txt. p.zip packs standard input, which zip names "-".
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const char* name : {"t.zip", "p.zip"}) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    auto archive = ZipArchive::open(bytes);
    ASSERT_TRUE(archive) << archive.error();
    // Every entry must read. Content is checked only for known names, and the folder entry must be
    // marked as a directory.
    for (const auto& e : archive->entries()) {
      auto r = archive->read(e);
      ASSERT_TRUE(r) << r.error();
      if (e.name == "sub/a.json") {
        EXPECT_TRUE(*r == text);
      } else if (e.name == "b.txt" || e.name == "-") {
        EXPECT_EQ(*r, "hello");
      } else if (e.name == "sub/") {
        EXPECT_TRUE(e.is_dir);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Untrusted input: every single-byte change and every truncation of a small archive must give a
// value or an error, never a crash, a hang or a read out of bounds (run under the sanitizers too).
TEST(Zip, DamagedArchivesNeverCrash) {
  ZipBuilder b;
  // One entry per supported method plus a directory, kept small enough that every byte can be
  // varied.
  b.add("s.txt", "stored text", 0).add("d.json", compressible(3000), 8).add("b.json", compressible(2000), 12);
  b.add("z.json", compressible(4000), 93).dir("dir/");
  for (const bool zip64 : {false, true}) {
    // Copies the builder, so one round's zip64 setting does not carry into the next.
    const std::string good = ZipBuilder(b).zip64(zip64).build();
    // Errors from open and read are ignored, because only a crash, hang or out-of-bounds read
    // counts.
    auto try_all = [](const std::string& bytes) {
      auto archive = ZipArchive::open(bytes);
      if (!archive) return;
      for (const auto& e : archive->entries()) (void)archive->read(e);
    };
    for (std::size_t i = 0; i < good.size(); ++i) {
      // Each byte gets three XOR masks: all bits, the lowest and the highest. Each prefix, from
      // empty to one byte short, is tried too, giving four archives per byte for each layout.
      for (const std::uint8_t flip : {0xFF, 0x01, 0x80}) {
        std::string bad = good;
        bad[i] = char(std::uint8_t(bad[i]) ^ flip);
        try_all(bad);
      }
      try_all(good.substr(0, i));
    }
  }
}

}  // namespace
