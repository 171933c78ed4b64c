/*
 * Builds ZIP archives with ZipWriter and checks them in three ways: by reading them back with
 * ZipArchive, by decoding raw little-endian fields of the central directory, and by asking the
 * external unzip and python3 tools. A shared sample archive mixes a compressed JSON entry, a
 * stored PNG header, a UTF-8 name, an empty file and a folder. Other tests compare prepared
 * entries with direct adds, check that empty names are refused and check that out-of-range times
 * are clamped to the earliest DOS date.
 */
#include "common/zip/zip.hpp"
#include "common/zip/zip_writer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using lumo::zip::WriteMethod;
using lumo::zip::ZipArchive;
using lumo::zip::ZipWriter;

// Reads two bytes at offset at as a little-endian value; callers must keep at+1 inside the string.
std::uint16_t le16(const std::string& s, std::size_t at) {
  return std::uint16_t(std::uint8_t(s[at]) | (std::uint8_t(s[at + 1]) << 8));
}
// Joins two 16-bit halves, low half first, into one 32-bit value, the order ZIP uses.
std::uint32_t le32(const std::string& s, std::size_t at) { return le16(s, at) | (std::uint32_t(le16(s, at + 2)) << 16); }

// The fixed mtime makes every DOS timestamp predictable; the repeated JSON snippet, grown past
// 100000 bytes, compresses well, so the default method deflates it.
std::string sample(std::time_t mtime) {
  ZipWriter w(mtime);
  std::string json;
  while (json.size() < 100000) json += "{\"effect\":\"glow\"},";
  EXPECT_TRUE(w.add("config.json", json));
  EXPECT_TRUE(w.add("safe_area_bitmap.png", std::string("\x89PNG\r\n\x1a\n", 8), WriteMethod::stored));
  EXPECT_TRUE(w.add("ảnh.png", "utf-8 name"));
  EXPECT_TRUE(w.add("empty.txt", ""));
  EXPECT_TRUE(w.add_folder("images"));
  auto zip = w.finish();
  EXPECT_TRUE(zip);
  // If finish failed, the expectation has already recorded it, and the empty string returned makes
  // the caller's open fail.
  return zip.value_or("");
}

TEST(ZipWriter, RoundTripsThroughTheReader) {
  const std::string zip = sample(1700000000);  // 2023-11-14 22:13:20 UTC
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  const auto& es = archive->entries();
  ASSERT_EQ(es.size(), 5u);
  // Method 8 is deflate and 0 is stored; the PNG bytes were forced to stored.
  EXPECT_EQ(es[0].method, 8);
  EXPECT_LT(es[0].compressed_size, es[0].uncompressed_size);
  EXPECT_EQ(es[1].method, 0);
  EXPECT_EQ(es[2].name, "ảnh.png");
  // Bit 11 of the general-purpose flags marks a UTF-8 name; the ASCII names leave it clear.
  EXPECT_EQ(es[2].flags, 1u << 11);
  EXPECT_EQ(es[0].flags, 0u);
  EXPECT_EQ(es[4].name, "images/");
  EXPECT_TRUE(es[4].is_dir);
  for (const auto& e : es) EXPECT_TRUE(archive->read(e)) << e.name;
  EXPECT_EQ(*archive->read(es[2]), "utf-8 name");
  EXPECT_EQ(*archive->read(es[3]), "");

  // First central directory record: made by, attributes, DOS time and date.
  const std::size_t cd = le32(zip, zip.size() - 22 + 16);
  EXPECT_EQ(le32(zip, cd), 0x02014b50u);
  // A high byte of 3 marks a Unix creator; the 20 that follows is the version needed to extract.
  EXPECT_EQ(le16(zip, cd + 4), 0x032E);
  EXPECT_EQ(le16(zip, cd + 6), 20);
  // DOS time packs hour<<11, minute<<5 and seconds/2, so 22:13:20 gives 22, 13 and 10; the date
  // packs (year-1980)<<9, month<<5 and day, so 2023-11-14 gives 43, 11 and 14.
  EXPECT_EQ(le16(zip, cd + 12), (22 << 11) | (13 << 5) | 10);
  EXPECT_EQ(le16(zip, cd + 14), (43 << 9) | (11 << 5) | 14);
  // The Unix mode 0100644, a regular file, sits in the high half of the external attributes.
  EXPECT_EQ(le32(zip, cd + 38), 0100644u << 16);
  EXPECT_EQ(le16(zip, cd + 30), 0);  // no extra fields
}

TEST(ZipWriter, OtherReadersAgree) {
  if (std::system("command -v unzip >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unzip or python3 missing";
  }
  const auto path = std::filesystem::temp_directory_path() / ("lumo_zip_writer_" + std::to_string(::getpid()) + ".zip");
  std::ofstream(path, std::ios::binary) << sample(0);
  // unzip -tq tests every entry's CRC, and an exit status of 0 means no errors.
  EXPECT_EQ(std::system(("unzip -tq '" + path.string() + "' >/dev/null").c_str()), 0);
  const std::string py = "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                         "assert z.namelist()[2]=='\\u1ea3nh.png', z.namelist(); "
                         "assert z.read('ảnh.png')==b'utf-8 name'\" '" + path.string() + "'";
  EXPECT_EQ(std::system(py.c_str()), 0);
  std::filesystem::remove(path);
}

TEST(ZipWriter, PreparedEntriesGiveTheSameArchiveAsDirectAdds) {
  std::string json;
  while (json.size() < 100000) json += "{\"effect\":\"glow\"},";
  std::string noise;  // stored blocks: the compressed size is above the original
  // Xorshift steps on a 32-bit state give bytes that deflate cannot shrink.
  for (std::uint32_t state = 1; noise.size() < 300000;) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    noise += static_cast<char>(state);
  }
  const std::pair<const char*, std::string> files[] = {
      {"config.json", json}, {"ảnh.png", "utf-8 name"}, {"empty.txt", ""}, {"noise.bin", noise}, {"after.json", json}};
  ZipWriter direct(1700000000), prepared(1700000000);
  std::vector<lumo::zip::PreparedEntry> entries;
  // Starts at 22 for the end-of-central-directory record, which no entry's count includes.
  std::size_t bytes = 22;
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(direct.add(name, data));
    auto entry = ZipWriter::prepare(name, data);
    ASSERT_TRUE(entry) << entry.error();
    bytes += entry->archive_bytes();
    entries.push_back(std::move(*entry));
  }
  prepared.reserve(bytes);
  for (auto& entry : entries) ASSERT_TRUE(prepared.add(std::move(entry)));
  auto a = direct.finish();
  auto b = prepared.finish();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Equal sizes show that archive_bytes covers each entry's local header, data and central record.
  EXPECT_EQ(b->size(), bytes) << "archive_bytes counts every byte";
  EXPECT_EQ(ZipWriter::prepare("", "x").error(), "ZIP entry name is empty");
}

TEST(ZipWriter, RefusesEmptyNames) {
  ZipWriter w;
  EXPECT_EQ(w.add("", "x").error(), "ZIP entry name is empty");
  auto zip = w.finish();
  ASSERT_TRUE(zip);
  auto archive = ZipArchive::open(*zip);
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->size(), 0u);
}

}  // namespace

namespace lumo::zip {
namespace {

TEST(ZipWriterTime, OutsideTheDosRangeIsTheFirstDayOf1980) {
  for (std::time_t t : {std::time_t{0}, std::time_t{315532799} /* 1979-12-31 23:59:59 */,
                        std::time_t{4354819200} /* 2108-01-01 */}) {
    ZipWriter w(t);
    ASSERT_TRUE(w.add("a", "b"));
    auto zip = w.finish();
    ASSERT_TRUE(zip);
    const std::size_t cd = le32(*zip, zip->size() - 22 + 16);
    EXPECT_EQ(le16(*zip, cd + 12), 0) << t;
    // Time 0 and date (1<<5)|1 decode to midnight on 1 January 1980, a year offset of 0.
    EXPECT_EQ(le16(*zip, cd + 14), (1 << 5) | 1) << t;
  }
}

}  // namespace
}  // namespace lumo::zip
