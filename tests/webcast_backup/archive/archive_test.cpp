#include "webcast_backup/archive/archive.hpp"

#include "common/zip/zip.hpp"
#include "common/zip/zip_writer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace lumo::backup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSign = "1a2e322c441ec6e3d140532c75bf49f8f581f0aa";

class BackupZip : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumo_backup_zip_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const fs::path& relative, const std::string& bytes) {
    const fs::path p = dir_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::path dir_;
};

std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST_F(BackupZip, ManifestAloneWhenNoFileIsKept) {
  EffectConfigBackup backup{R"({"config":{}})", {}, {}, kSign};
  auto zip = build_backup_zip(backup);
  ASSERT_TRUE(zip) << zip.error();
  auto archive = zip::ZipArchive::open(*zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), 1u);
  const auto& entry = archive->entries()[0];
  EXPECT_EQ(entry.name, "config.json");
  EXPECT_EQ(entry.method, 8);
  EXPECT_EQ(*archive->read(entry),
            R"({"content":"{\"config\":{}}","files":[],"sign":"1a2e322c441ec6e3d140532c75bf49f8f581f0aa"})");
}

TEST_F(BackupZip, KeptFilesUnderTheirBareNamesInOrderThenTheManifest) {
  const std::string png(2000, '\x42');
  const auto a = file("a/x.png", png);
  const auto b = file("b/x.png", "second");
  const auto c = file("c/ảnh.bmp", "third");
  EffectConfigBackup backup{R"({"config":{"k":"v"}})", {a, b, c}, {"a\\x.png", "b\\x.png", "c\\ảnh.bmp"}, kSign};
  auto zip = build_backup_zip(backup, 1700000000);  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(zip) << zip.error();
  auto archive = zip::ZipArchive::open(*zip);
  ASSERT_TRUE(archive) << archive.error();
  const auto& es = archive->entries();
  ASSERT_EQ(es.size(), 4u);
  EXPECT_EQ(es[0].name, "x.png");
  EXPECT_EQ(es[1].name, "x.png");
  EXPECT_EQ(es[2].name, "ảnh.bmp");
  EXPECT_EQ(es[3].name, "config.json");
  EXPECT_EQ(*archive->read(es[0]), png);
  EXPECT_EQ(*archive->read(es[1]), "second");
  EXPECT_EQ(es[2].flags, 1u << 11);
  EXPECT_EQ(es[0].flags, 0u);
  for (const auto& e : es) EXPECT_EQ(e.method, 8) << e.name;
  EXPECT_EQ(*archive->read(es[3]), R"({"content":"{\"config\":{\"k\":\"v\"}}","files":["a\\x.png","b\\x.png","c\\ảnh.bmp"],)"
                                   R"("sign":"1a2e322c441ec6e3d140532c75bf49f8f581f0aa"})");

  // Every central record: made by Unix 4.6, version 2.0, one time stamp, mode 0100644.
  const std::size_t end = zip->size() - 22;
  std::size_t cd = le16(*zip, end + 16) | (std::size_t(le16(*zip, end + 18)) << 16);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(le16(*zip, cd + 4), 0x032E);
    EXPECT_EQ(le16(*zip, cd + 6), 20);
    EXPECT_EQ(le16(*zip, cd + 12), (22 << 11) | (13 << 5) | 10);
    EXPECT_EQ(le16(*zip, cd + 14), (43 << 9) | (11 << 5) | 14);
    EXPECT_EQ(le16(*zip, cd + 40), 0100644);
    cd += 46 + le16(*zip, cd + 28) + le16(*zip, cd + 30) + le16(*zip, cd + 32);
  }
  EXPECT_EQ(le16(*zip, end + 20), 0);  // no archive comment
}

TEST_F(BackupZip, ManyEntriesKeepTheirOrderAndTheFirstFaultInListOrderWins) {
  // Small files are compressed several at once; the archive still follows the list.
  std::vector<fs::path> paths;
  std::vector<std::string> bytes, files;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "f" + std::to_string(i) + ".png";
    std::string data;
    while (data.size() < static_cast<std::size_t>(i) * 5000) data += "entry " + std::to_string(i) + " ";
    paths.push_back(file(name, data));
    bytes.push_back(data);
    files.push_back(name);
  }
  auto zip = build_backup_zip(EffectConfigBackup{"{}", paths, files, kSign});
  ASSERT_TRUE(zip) << zip.error();
  auto archive = zip::ZipArchive::open(*zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), 25u);
  for (int i = 0; i < 24; ++i) {
    const auto& entry = archive->entries()[i];
    EXPECT_EQ(entry.name, files[i]);
    EXPECT_EQ(entry.method, 8);
    EXPECT_EQ(*archive->read(entry), bytes[i]) << entry.name;
  }
  EXPECT_EQ(archive->entries()[24].name, "config.json");

  // The files are read here, as they are now: one removed since the sign read it is a fault, and
  // of two faults the first in the list is told, whichever thread met it first.
  fs::remove(paths[17]);
  fs::remove(paths[7]);
  auto gone = build_backup_zip(EffectConfigBackup{"{}", paths, files, kSign});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Không đọc được file " + paths[7].string() + ": No such file or directory");
  auto read_first = build_backup_zip(EffectConfigBackup{"{}", {paths[0], paths[7], dir_ / ".."}, {"a", "b", "c"}, kSign});
  ASSERT_FALSE(read_first);
  EXPECT_EQ(read_first.error(), "Không đọc được file " + paths[7].string() + ": No such file or directory");
  auto nameless = build_backup_zip(EffectConfigBackup{"{}", {paths[0], dir_ / "..", dir_ / "gone.png"}, {"a", "b", "c"}, kSign});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), "Tên file không hợp lệ: " + (dir_ / "..").string());
}

TEST_F(BackupZip, ArchiveIsTheSameWhateverTheFilesSizes) {
  // Files above the size that is compressed at once go into the archive one at a time, straight
  // from the compressor; the bytes are those of entries compressed apart and added in order.
  std::string big;
  std::uint32_t state = 7;
  while (big.size() < (std::size_t{40} << 20)) {
    state = state * 1103515245u + 12345u;
    big += (state >> 24) < 16 ? static_cast<char>(state >> 16) : 'a';  // compressible, with some noise
  }
  const std::string small(1500, 's');
  const std::pair<const char*, std::string> contents[] = {{"big1.png", big}, {"s1.png", small}, {"s2.png", "tiny"},
                                                          {"big2.png", big.substr(3)}, {"s3.png", ""}};
  EffectConfigBackup backup{R"({"config":{"k":"v"}})", {}, {}, kSign};
  zip::ZipWriter reference(1700000000);
  for (const auto& [name, data] : contents) {
    backup.file_paths.push_back(file(name, data));
    backup.files.push_back(name);
    auto entry = zip::ZipWriter::prepare(name, data);
    ASSERT_TRUE(entry) << entry.error();
    ASSERT_TRUE(reference.add(std::move(*entry)));
  }
  auto manifest = zip::ZipWriter::prepare("config.json", backup_manifest(backup));
  ASSERT_TRUE(manifest && reference.add(std::move(*manifest)));
  auto expected = reference.finish();
  ASSERT_TRUE(expected);

  auto zip = build_backup_zip(backup, 1700000000);
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->size(), expected->size());
  EXPECT_TRUE(*zip == *expected) << "the archive differs from the entries compressed apart";
}

TEST_F(BackupZip, ClockBefore1980StampsTheFirstDayOf1980) {
  auto zip = build_backup_zip(EffectConfigBackup{"{}", {}, {}, kSign}, 0);
  ASSERT_TRUE(zip);
  const std::size_t end = zip->size() - 22;
  const std::size_t cd = le16(*zip, end + 16);
  EXPECT_EQ(le16(*zip, cd + 12), 0);
  EXPECT_EQ(le16(*zip, cd + 14), (0 << 9) | (1 << 5) | 1);
}

TEST_F(BackupZip, UnreadableOrNamelessKeptFilesEndTheCallWithTheirText) {
  const auto kept = file("kept.png", "k");
  const auto gone = dir_ / "gone.png";
  fs::create_directories(dir_ / "folder.png");
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {gone, "Không đọc được file " + gone.string() + ": No such file or directory"},
      {dir_ / "folder.png", "Không đọc được file " + (dir_ / "folder.png").string() + ": Is a directory"},
      {dir_ / "..", "Tên file không hợp lệ: " + (dir_ / "..").string()},
      {fs::path("/"), "Tên file không hợp lệ: /"},
      {dir_ / "bad\xff.png", "Tên file không hợp lệ: " + (dir_ / "bad\xff.png").string()},
  };
  for (const auto& c : cases) {
    auto zip = build_backup_zip(EffectConfigBackup{"{}", {kept, c.path}, {"kept.png", "x"}, kSign});
    ASSERT_FALSE(zip) << c.path;
    EXPECT_EQ(zip.error(), c.error);
  }
}

// Sizes are only planned from what the file system reports: files of size 0, many of them, and a
// file that reports 0 but holds bytes (so the archive outgrows its planned room) come out whole.
TEST_F(BackupZip, FilesLargerThanTheirReportedSizeAndManyEmptyFiles) {
  EffectConfigBackup backup{"{}", {}, {}, kSign};
  std::vector<std::string> bytes;
  auto keep = [&](const fs::path& path, const std::string& data) {
    backup.file_paths.push_back(path);
    backup.files.push_back(path.filename().string());
    bytes.push_back(data);
  };
  std::string grown;
#ifdef __linux__
  {
    std::ifstream in("/proc/version", std::ios::binary);
    grown.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(grown.empty());
  ASSERT_EQ(fs::file_size("/proc/version"), 0u);
#endif
  for (int i = 0; i < 2000; ++i) {
    keep(file("e" + std::to_string(i) + ".png", ""), "");
    if (i % 500 == 0 && !grown.empty()) keep("/proc/version", grown);
  }
  keep(file("last.png", std::string(100'000, 'z')), std::string(100'000, 'z'));
  auto zip = build_backup_zip(backup);
  ASSERT_TRUE(zip) << zip.error();
  auto archive = zip::ZipArchive::open(*zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), bytes.size() + 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto& entry = archive->entries()[i];
    ASSERT_EQ(entry.name, backup.files[i]);
    EXPECT_EQ(*archive->read(entry), bytes[i]) << entry.name;
  }
}

}  // namespace
}  // namespace lumo::backup
