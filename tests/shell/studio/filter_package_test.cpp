/*
 * Tests update_filter_from_url and unpack_package. Each ZIP is served from a local HTTP server,
 * downloaded, and unpacked into a folder under loki_ named by the file argument plus an optional
 * subfolder. The cases cover compression methods, normalization of entry names, skipped climbing
 * or absolute names, link entries written as plain files, size and disk-space limits checked
 * before anything is written, and which files remain when an entry fails part-way. Errors are
 * compared as full text, including the localized prefixes for a missing folder, a failed download
 * and a failed read.
 */
#include "shell/studio/studio.hpp"

#include "shell/studio/studio_fixture.hpp"
#include "support/http_server.hpp"
#include "support/zip_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using lumo::test::HttpReply;
using lumo::test::slurp;
using lumo::test::spit;
using lumo::test::ZipBuilder;
using lumo::test::ZipEntrySpec;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace studio = lumo::studio;

// Repeats a small JSON record and cuts the result to exactly n bytes, which gives compressible
// content of any size.
std::string json_like(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "{\"effect\":\"glow\",\"strength\":0.5},";
  s.resize(n);
  return s;
}

class FilterPackage : public lumo::test::StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    // Proxy variables are cleared so requests reach the loopback server directly.
    lumo::test::clear_proxy_environment();
    filter_ = loki_ / "filter";
    fs::create_directories(filter_);
  }

  // Serves `zip` and runs the command on it.
  lumo::Status install(const std::string& zip, const std::optional<std::string>& subfolder = std::nullopt,
                       const std::string& file = "filter") {
    // Routing again on each call replaces whatever archive was served at the same path.
    server_.route("/pkg.zip", HttpReply::text(200, zip, "application/zip"));
    return studio::update_filter_from_url(file, server_.url("/pkg.zip"), subfolder);
  }

  // Every path under `dir`, relative, folders ending in '/'.
  static std::set<std::string> tree(const fs::path& dir) {
    // Folders get a trailing '/' so an empty folder and a file of the same name compare
    // differently.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      auto rel = fs::relative(e.path(), dir).string();
      out.insert(e.is_directory() ? rel + "/" : rel);
    }
    return out;
  }

  lumo::test::HttpServer server_;
  fs::path filter_;
};

TEST_F(FilterPackage, UnpacksFoldersAndFiles) {
  // The third argument of add is the compression method: 0 stored, 8 deflate.
  const std::string zip = ZipBuilder()
                              .dir("a/")
                              .add("a/b.png", "PNG-b", 0)
                              .add("c.png", json_like(5000), 8)
                              .add("x/y.png", "implicit parent", 8)
                              .add("./dot/./z.json", "dots", 0)
                              .add("double//slash.json", "slashes", 0)
                              .build();
  auto st = install(zip);
  ASSERT_TRUE(st) << st.error();
  // "./" parts and doubled slashes drop out of names, and "x/" is created for x/y.png even without
  // a folder entry of its own.
  EXPECT_EQ(tree(filter_), (std::set<std::string>{"a/", "a/b.png", "c.png", "x/", "x/y.png", "dot/", "dot/z.json",
                                                  "double/", "double/slash.json"}));
  EXPECT_EQ(slurp(filter_ / "a" / "b.png"), "PNG-b");
  EXPECT_EQ(slurp(filter_ / "c.png"), json_like(5000));
  EXPECT_EQ(slurp(filter_ / "x" / "y.png"), "implicit parent");
}

TEST_F(FilterPackage, EveryMethodIncludingZstandardOnBlockBoundaries) {
  ZipBuilder b;
  // Method 12 is bzip2 and 93 is Zstandard; 131072 bytes is one 128 KiB Zstandard block, and
  // 2097152 bytes is sixteen of them.
  b.add("stored.bin", json_like(131072), 0)
      .add("deflate.json", json_like(131072), 8)
      .add("bzip2.json", json_like(200000), 12)
      .add("zstd_128k.json", json_like(131072), 93)
      .add("zstd_2m.json", json_like(2097152), 93);
  ZipEntrySpec streamed;
  streamed.name = "zstd_stream_2m.json";
  streamed.content = json_like(2097152);
  streamed.method = 93;
  // The streamed Zstandard form is covered alongside the one-shot form built above.
  streamed.zstd_streaming = true;
  b.add(streamed);
  auto st = install(b.build());
  ASSERT_TRUE(st) << st.error();
  // For the 128 KiB file the size alone is checked; the larger ones are compared byte for byte.
  EXPECT_EQ(fs::file_size(filter_ / "zstd_128k.json"), 131072u);
  EXPECT_TRUE(slurp(filter_ / "zstd_2m.json") == json_like(2097152));
  EXPECT_TRUE(slurp(filter_ / "zstd_stream_2m.json") == json_like(2097152));
  EXPECT_TRUE(slurp(filter_ / "bzip2.json") == json_like(200000));
}

TEST_F(FilterPackage, SubfolderChoosesTheTarget) {
  const std::string zip = ZipBuilder().add("f.png", "F").build();
  ASSERT_TRUE(install(zip, std::nullopt));
  // An empty subfolder acts like none: both installs write the same single f.png at the top.
  ASSERT_TRUE(install(zip, std::string()));
  EXPECT_EQ(tree(filter_), (std::set<std::string>{"f.png"}));
  // A nested subfolder is created under the filter folder when it is missing.
  ASSERT_TRUE(install(zip, std::string("skins/blue")));
  EXPECT_EQ(slurp(filter_ / "skins" / "blue" / "f.png"), "F");
}

TEST_F(FilterPackage, BackslashSeparatesFileAndSubfolderAsSlashDoes) {
  const std::string zip = ZipBuilder().add("f.png", "F").build();
  fs::create_directories(loki_ / "filt" / "skins");
  struct Case {
    std::string file;
    std::optional<std::string> subfolder;
    fs::path lands_in;
  };
  // Backslash separates folders in both arguments and a trailing separator is ignored, so
  // "skins\\red/dark\\" lands in skins/red/dark.
  const Case cases[] = {
      {"filter", std::string("skins\\blue"), filter_ / "skins" / "blue"},
      {"filter", std::string("skins\\red/dark\\"), filter_ / "skins" / "red" / "dark"},
      {"filt\\skins", std::nullopt, loki_ / "filt" / "skins"},
      {"filt\\skins\\", std::string("x\\y"), loki_ / "filt" / "skins" / "x" / "y"},
  };
  for (const auto& c : cases) {
    auto st = install(zip, c.subfolder, c.file);
    ASSERT_TRUE(st) << c.file << ": " << st.error();
    EXPECT_EQ(slurp(c.lands_in / "f.png"), "F") << c.file;
  }
  // No created name keeps a backslash as a literal character.
  for (const auto& e : fs::recursive_directory_iterator(loki_))
    EXPECT_EQ(e.path().filename().string().find('\\'), std::string::npos) << e.path();

  // The folder named by the file argument must already exist; the message shows it with the
  // backslash turned into '/'.
  auto missing = install(zip, std::nullopt, "filt\\gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "❌ Folder filter không tồn tại: " + (loki_ / "filt" / "gone").string());
}

TEST_F(FilterPackage, RefusedFoldersAfterTheDownload) {
  const std::string zip = ZipBuilder().add("f.png", "F").build();
  struct Case {
    std::string file;
    std::optional<std::string> subfolder;
    std::string error;
  };
  const std::string prefix = "❌ Folder filter không tồn tại: ";
  // Each refused name is reported as the base path plus the raw argument, backslashes left as
  // given: "/abs" gives a double slash and "C:\\filter" stays as typed.
  const Case cases[] = {
      {"missing", std::nullopt, prefix + loki_.string() + "/missing"},
      {"../filter", std::nullopt, prefix + loki_.string() + "/../filter"},
      {"C:\\filter", std::nullopt, prefix + loki_.string() + "/C:\\filter"},
      {"filter", std::string("../up"), prefix + filter_.string() + "/../up"},
      {"filter", std::string("/abs"), prefix + filter_.string() + "//abs"},
      {"filter\\..\\..\\up", std::nullopt, prefix + loki_.string() + "/filter\\..\\..\\up"},
      {"filter", std::string("a\\..\\..\\up"), prefix + filter_.string() + "/a\\..\\..\\up"},
      {"filter", std::string("\\abs"), prefix + filter_.string() + "/\\abs"},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    auto st = install(zip, c.subfolder, c.file);
    ASSERT_FALSE(st) << c.file;
    EXPECT_EQ(st.error(), c.error);
    // The request count grows by one per case, because the archive is downloaded before the folder
    // is refused.
    EXPECT_EQ(server_.requests().size(), ++requests) << "downloaded first";
  }
  // Nothing was written, and no missing folder was created.
  EXPECT_TRUE(tree(filter_).empty());
  EXPECT_FALSE(fs::exists(loki_ / "missing"));
}

TEST_F(FilterPackage, ErrorPageIsTakenAsTheArchive) {
  server_.route("/gone.zip", HttpReply::text(404, "<html><body>404 Not Found</body></html>", "text/html"));
  auto st = studio::update_filter_from_url("filter", server_.url("/gone.zip"), std::string("new"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Not a ZIP archive: end of central directory record not found");
  // The subfolder "new" is created first, and the 404 body is then read as ZIP data, failing on
  // the end-of-central-directory search.
  EXPECT_EQ(tree(filter_), (std::set<std::string>{"new/"}));
}

TEST_F(FilterPackage, DownloadsFromWhatTheUrlParserReads) {
  server_.route("/pkgs/pkg.zip", HttpReply::text(200, ZipBuilder().add("f.png", "F").build(), "application/zip"));
  const std::string authority = "127.0.0.1:" + std::to_string(server_.port());
  // Backslashes for slashes, a missing "//", surrounding whitespace, an uppercase scheme and dot
  // segments all still lead to /pkgs/pkg.zip.
  for (const std::string& url : {"http:\\\\" + authority + "/pkgs/pkg.zip", "http:" + authority + "/pkgs/pkg.zip",
                                 "http://" + authority + "\\pkgs\\pkg.zip", " HTTP:" + authority + "/pkgs/./x/../pkg.zip\n"}) {
    fs::remove_all(filter_ / "f.png");
    auto st = studio::update_filter_from_url("filter", url, {});
    ASSERT_TRUE(st) << url << ": " << st.error();
    EXPECT_EQ(slurp(filter_ / "f.png"), "F") << url;
    EXPECT_EQ(server_.requests().back().target, "/pkgs/pkg.zip") << url;
  }
}

TEST_F(FilterPackage, DownloadFailures) {
  // Nothing listens on this port, so the connection fails, and the message must carry a cause
  // after the prefix.
  const auto port = lumo::test::closed_loopback_port();
  auto st = studio::update_filter_from_url("filter", "http://127.0.0.1:" + std::to_string(port) + "/p.zip", {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), StartsWith("❌ Không tải được file: "));
  EXPECT_GT(st.error().size(), std::string("❌ Không tải được file: ").size());

  // A string that is not a URL fails with the same download prefix.
  st = studio::update_filter_from_url("filter", "not a url", {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), StartsWith("❌ Không tải được file: "));

  // The head promises more than the connection brings.
  HttpReply cut;
  // Content-Length promises 1000 bytes but far fewer arrive, so the read error prefix is returned
  // and nothing is unpacked.
  cut.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nPK\x03\x04 short");
  server_.route("/cut.zip", cut);
  st = studio::update_filter_from_url("filter", server_.url("/cut.zip"), {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), StartsWith("❌ Không đọc được dữ liệu: "));
  EXPECT_TRUE(tree(filter_).empty());
}

ZipEntrySpec link_entry(std::string name, std::string target) {
  ZipEntrySpec link;
  link.name = std::move(name);
  link.content = std::move(target);
  // The high 16 bits of the external attributes carry the Unix mode; 0120777 is a symbolic link
  // with rwx for all, and the content is its target text.
  link.external = 0120777u << 16;
  return link;
}

TEST_F(FilterPackage, SkipsUnsafeEntriesAndWritesLinksAsFiles) {
  // Names with "..", a leading slash or backslash, or a drive prefix are skipped without error,
  // and the command still succeeds.
  const std::string zip = ZipBuilder()
                              .add("../evil.png", "E")
                              .add("..\\evil2.png", "E")
                              .add("/abs.png", "E")
                              .add("\\abs2.png", "E")
                              .add("C:evil3.png", "E")
                              .add("a/../../evil4.png", "E")
                              .add(link_entry("lnk", "/etc"))
                              .add(link_entry("up", "../.."))
                              .add("ok.png", "OK")
                              .build();
  auto st = install(zip);
  ASSERT_TRUE(st) << st.error();
  // Only ok.png and the two link entries land; the links become regular files.
  EXPECT_EQ(tree(loki_), (std::set<std::string>{"filter/", "filter/lnk", "filter/up", "filter/ok.png"}));
  for (const char* name : {"lnk", "up"}) {
    EXPECT_FALSE(fs::is_symlink(filter_ / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(filter_ / name)) << name;
  }
  EXPECT_EQ(slurp(filter_ / "lnk"), "/etc");
  EXPECT_EQ(slurp(filter_ / "up"), "../..");
}

TEST_F(FilterPackage, LinksAreNeverFollowed) {
  const fs::path outside = loki_.parent_path() / "outside";
  fs::create_directories(outside);
  spit(outside / "secret.txt", "untouched");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string zip;
    std::optional<std::string> error;
    std::set<std::string> tree;
  };
  // In the first case "lnk" is a file, so lnk/secret.txt fails with "Not a directory". In the
  // second the symlink on disk is replaced by a regular file and its target stays untouched.
  const Case cases[] = {
      // An entry under a link entry's name finds a file there, not a folder.
      {"entry through a link entry", [] {},
       ZipBuilder().add(link_entry("lnk", outside.string())).add("lnk/secret.txt", "overwritten").build(),
       "Not a directory", {"lnk"}},
      // A link already on disk is replaced by the entry, not written through.
      {"link on disk", [&] { fs::create_symlink(outside / "secret.txt", filter_ / "secret.txt"); },
       ZipBuilder().add("secret.txt", "new").build(), std::nullopt, {"secret.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(filter_);
    fs::create_directories(filter_);
    c.prepare();
    auto st = install(c.zip);
    // Success maps to nullopt, so success and error cases compare through one optional.
    EXPECT_EQ(st ? std::nullopt : std::optional(st.error()), c.error);
    EXPECT_EQ(tree(filter_), c.tree);
    // symlink_status looks at the entry itself, so a link anywhere in the tree would show up.
    for (const auto& e : fs::recursive_directory_iterator(filter_)) EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
    EXPECT_EQ(slurp(outside / "secret.txt"), "untouched");
  }
}

// Link entries meet names of their own kind: climbing ones are skipped whichever separator they
// use, and a link entry beside a folder of the same name is a file like any other.
TEST_F(FilterPackage, LinkEntriesBesideFoldersAndClimbingNames) {
  struct Case {
    const char* name;
    std::string zip;
    std::optional<std::string> error;
    std::set<std::string> tree;
  };
  // Climbing link names are skipped like files, and "ok\\in.png" unpacks to ok/in.png. A folder
  // entry after a link entry of its name fails with "Not a directory"; a link entry after a folder
  // fails with "Is a directory" and after.png is never written.
  const Case cases[] = {
      {"climbing names, links or files",
       ZipBuilder()
           .add(link_entry("..", "/"))
           .add(link_entry("a\\..\\..", "/"))
           .add(link_entry("x/..\\..\\y", "/"))
           .add("b\\..\\..\\c.png", "E")
           .add("d/.\\..\\..\\e.png", "E")
           .add("ok\\in.png", "I")
           .build(),
       std::nullopt, {"ok/", "ok/in.png"}},
      {"a link entry, then a folder of its name",
       ZipBuilder().add(link_entry("same", "/etc")).dir("same/").build(), "Not a directory", {"same"}},
      {"a folder, then a link entry of its name",
       ZipBuilder().dir("same/").add(link_entry("same", "/etc")).add("after.png", "A").build(), "Is a directory",
       {"same/"}},
      {"a link entry whose target text is large", ZipBuilder().add(link_entry("big", std::string(1 << 20, 't'))).build(),
       std::nullopt, {"big"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(loki_);
    fs::create_directories(filter_);
    auto st = install(c.zip);
    EXPECT_EQ(st ? std::nullopt : std::optional(st.error()), c.error);
    // The expected tree is rooted at loki_ so that any write outside the filter folder would show.
    EXPECT_EQ(tree(loki_), [&] {
      std::set<std::string> under{"filter/"};
      for (const auto& t : c.tree) under.insert("filter/" + t);
      return under;
    }());
    for (const auto& e : fs::recursive_directory_iterator(loki_)) EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
  }
  // The last case's 1 MiB target text is stored as the file's bytes.
  EXPECT_EQ(fs::file_size(filter_ / "big"), std::size_t{1} << 20);
}

TEST_F(FilterPackage, BackslashFolderNameIsAFile) {
  // "dir\\" is not taken as a folder: it becomes an empty file "dir", so "dir\\inner.png" fails
  // and after.png is never reached.
  const std::string zip = ZipBuilder().add("dir\\", "").add("dir\\inner.png", "I").add("after.png", "A").build();
  auto st = install(zip);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Not a directory");
  EXPECT_TRUE(fs::is_regular_file(filter_ / "dir"));
  EXPECT_EQ(fs::file_size(filter_ / "dir"), 0u);
  EXPECT_FALSE(fs::exists(filter_ / "after.png"));
}

TEST_F(FilterPackage, RerunOverwritesTheSameFiles) {
  // Files not in the package are kept, while entries overwrite files with their own names.
  spit(filter_ / "keep.txt", "not in the package");
  const std::string zip = ZipBuilder().dir("a/").add("a/b.png", "B", 8).add("c.png", "C").build();
  ASSERT_TRUE(install(zip));
  spit(filter_ / "c.png", "changed by the user");
  ASSERT_TRUE(install(zip));
  EXPECT_EQ(slurp(filter_ / "c.png"), "C");
  EXPECT_EQ(slurp(filter_ / "keep.txt"), "not in the package");
  EXPECT_EQ(tree(filter_), (std::set<std::string>{"a/", "a/b.png", "c.png", "keep.txt"}));
}

TEST_F(FilterPackage, DamagedEntryKeepsTheFileItWouldReplace) {
  spit(filter_ / "tex.png", "old texture");
  ZipEntrySpec bad;
  bad.name = "tex.png";
  bad.content = json_like(10000);
  bad.method = 8;
  // With a wrong stored CRC, first.png is written and the damaged entry then fails. tex.png keeps
  // its old text, which shows the entry is checked before it replaces anything; last.png is never
  // reached.
  bad.crc = 0xDEADBEEF;
  ZipEntrySpec bad_new = bad;
  bad_new.name = "new.png";
  for (const auto& broken : {bad, bad_new}) {
    const std::string zip = ZipBuilder().add("first.png", "1").add(broken).add("last.png", "L").build();
    auto st = install(zip);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error(), HasSubstr("ZIP bad CRC in entry " + broken.name));
    EXPECT_EQ(slurp(filter_ / "tex.png"), "old texture");
    EXPECT_EQ(tree(filter_), (std::set<std::string>{"first.png", "tex.png"}));  // no temporary left
  }
}

TEST_F(FilterPackage, EncryptedEntryEndsTheCommandWhenReached) {
  ZipEntrySpec secret;
  secret.name = "../secret.png";  // refused even though its name would be skipped
  secret.content = "S";
  // Bit 0 of the general-purpose flags marks encryption; the command stops there, after before.png
  // was written.
  secret.flags = 1;
  const std::string zip = ZipBuilder().add("before.png", "B").add(secret).add("after.png", "A").build();
  auto st = install(zip);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Encrypted ZIP entry is not supported: ../secret.png");
  EXPECT_EQ(tree(filter_), (std::set<std::string>{"before.png"}));
}

// A NUL byte would cut the path short at the system call: "..\0" must not become "..".
TEST_F(FilterPackage, NamesWithNulBytesNameNothing) {
  using namespace std::string_literals;
  const std::string zip = ZipBuilder().add("ok.png", "OK").build();
  // With a NUL in the file argument the folder check fails, and the message keeps the NUL. In the
  // subfolder or an entry name the NUL is refused outright, and ok.png, listed after the bad
  // entry, is not written.
  auto st = install(zip, std::nullopt, "..\0"s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "❌ Folder filter không tồn tại: " + loki_.string() + "/..\0"s);
  st = install(zip, "..\0"s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "file name contained an unexpected NUL byte");
  st = install(ZipBuilder().add("..\0/evil.png"s, "E").add("ok.png", "OK").build());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(tree(loki_), (std::set<std::string>{"filter/"}));
}

TEST_F(FilterPackage, NameAtTheLengthLimit) {
  const std::string longest(255, 'n');  // no room for a longer temporary name beside it
  // A 255-byte name fits, while 256 bytes fails with ENAMETOOLONG and the existing file stays.
  ASSERT_TRUE(install(ZipBuilder().add(longest, "L").build()));
  EXPECT_EQ(tree(filter_), (std::set<std::string>{longest}));
  auto st = install(ZipBuilder().add(longest + "n", "L").build());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "File name too long");
  EXPECT_EQ(tree(filter_), (std::set<std::string>{longest}));
}

TEST_F(FilterPackage, FileInPlaceOfAFolder) {
  // A file where a folder is needed gives "Not a directory" and keeps its content.
  spit(filter_ / "a", "a file");
  const std::string zip = ZipBuilder().add("a/b.png", "B").build();
  auto st = install(zip);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Not a directory");
  EXPECT_EQ(slurp(filter_ / "a"), "a file");
}

// A package built to unpack far more than it holds, or whose directory is not what its data is.
TEST_F(FilterPackage, HostilePackagesWriteNothing) {
  ZipEntrySpec big;  // 64 MiB in a few kilobytes of Zstandard
  big.name = "big.bin";
  big.method = 93;
  big.content = std::string(64u << 20, '\0');
  ZipBuilder bomb;
  bomb.add("first.png", "F").add(big);
  // Each alias is another directory record pointing at big.bin's data, the entry at index 1; the
  // overlap is reported at the first alias.
  for (int i = 1; i < 1000; ++i) bomb.alias(1, "copy" + std::to_string(i) + ".bin");

  ZipBuilder huge;  // sizes that add up to more than the limit, with no overlap
  huge.add("first.png", "F");
  for (const char* name : {"a.bin", "b.bin"}) {
    ZipEntrySpec e;
    e.name = name;
    e.method = 93;
    e.content = "x";
    // Two declared sizes of 3 GiB plus first.png's one byte give 1 + 2 * 3221225472 = 6442450945
    // bytes, above the 4294967296-byte limit.
    e.size = std::uint64_t{3} << 30;
    huge.add(e);
  }
  huge.zip64();

  ZipEntrySpec bad_name;
  bad_name.name = "\xc3(.png";
  // Bit 11 marks the name as UTF-8, which "\xc3(" is not; the message counts entries from zero.
  bad_name.flags = 1u << 11;

  struct Case {
    const char* label;
    std::string zip;
    std::string error;
  };
  const Case cases[] = {
      {"a thousand records for one entry", bomb.build(),
       "Damaged ZIP archive: entry copy1.bin overlaps entry big.bin (possible zip bomb)"},
      {"over the size limit", huge.build(),
       "ZIP archive too large: its files unpack to 6442450945 bytes, more than the limit of 4294967296 bytes"},
      {"name marked UTF-8 that is not", ZipBuilder().add("first.png", "F").add(bad_name).build(),
       "Damaged ZIP archive: name of entry 1 is marked as UTF-8 but is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto st = install(c.zip);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    // All three are found before writing, so even first.png is absent.
    EXPECT_TRUE(tree(filter_).empty());
  }
}

TEST_F(FilterPackage, LocalHeaderThatDisagreesEndsTheCommandWhenReached) {
  ZipEntrySpec renamed;
  renamed.name = "b.png";
  // The directory record says b.png and the local header says ../b.png; a.png is written, then the
  // mismatch stops the command.
  renamed.local_name = "../b.png";
  renamed.content = "B";
  const std::string zip = ZipBuilder().add("a.png", "A").add(renamed).add("c.png", "C").build();
  auto st = install(zip);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Damaged ZIP entry b.png: local header names another entry");
  EXPECT_EQ(tree(filter_), (std::set<std::string>{"a.png"}));
}

class UnpackLimitsTest : public lumo::test::StudioFixture {
 protected:
  // Unpacks bytes already in memory with the caller's limits, without any download.
  lumo::Status unpack(const std::string& zip, const studio::UnpackLimits& limits) {
    return studio::unpack_package(std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size()), loki_,
                                  limits);
  }
  static std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    return out;
  }
};

// 1000 bytes of files, a link entry's among them (it is written as a file); folders and skipped
// names do not count.
std::string thousand_bytes() {
  // 600 + 300 + 100 = 1000 bytes; the 5000-byte "../outside.png" is skipped and not counted.
  return ZipBuilder()
      .dir("d/")
      .add("d/a.json", json_like(600), 8)
      .add("b.png", std::string(300, 'b'), 93)
      .add("../outside.png", std::string(5000, 'o'))
      .add(link_entry("link", std::string(100, 'l')))
      .build();
}

TEST_F(UnpackLimitsTest, DeclaredTotalWithinTheLimit) {
  // Unlimited free space leaves max_total as the only limit.
  auto no_disk_limit = [](const fs::path&) -> lumo::Result<std::uint64_t> { return UINT64_MAX; };
  auto st = unpack(thousand_bytes(), {.max_total = 999, .free_space = no_disk_limit});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "ZIP archive too large: its files unpack to 1000 bytes, more than the limit of 999 bytes");
  EXPECT_TRUE(names(loki_).empty());

  // Exactly 1000 passes, so the limit is inclusive.
  st = unpack(thousand_bytes(), {.max_total = 1000, .free_space = no_disk_limit});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(names(loki_), (std::set<std::string>{"d", "d/a.json", "b.png", "link"}));
}

TEST_F(UnpackLimitsTest, FreeSpaceOfTheTargetDisk) {
  std::vector<fs::path> asked;
  // Records each folder asked about and answers with a fixed byte count.
  auto free_bytes = [&asked](std::uint64_t n) {
    return [&asked, n](const fs::path& folder) -> lumo::Result<std::uint64_t> {
      asked.push_back(folder);
      return n;
    };
  };
  auto st = unpack(thousand_bytes(), {.free_space = free_bytes(999)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Not enough disk space: the ZIP archive unpacks to 1000 bytes, only 999 bytes are free");
  // Free space is asked once, about the unpack target, and at exactly 1000 free bytes the unpack
  // passes.
  EXPECT_EQ(asked, std::vector<fs::path>{loki_});
  EXPECT_TRUE(names(loki_).empty());

  ASSERT_TRUE(unpack(thousand_bytes(), {.free_space = free_bytes(1000)}));
  EXPECT_EQ(names(loki_).size(), 4u);

  // A disk that cannot tell is not a reason to refuse.
  fs::remove_all(loki_ / "d");
  // An error from the free-space query is not treated as a refusal.
  auto unknown = [](const fs::path&) -> lumo::Result<std::uint64_t> { return lumo::fail("Function not implemented"); };
  ASSERT_TRUE(unpack(thousand_bytes(), {.free_space = unknown}));
  EXPECT_EQ(names(loki_).size(), 4u);

  // The real disk has room for a kilobyte.
  auto real = studio::free_disk_space(loki_);
  ASSERT_TRUE(real) << real.error();
  // The real query on the fixture's folder succeeds and reports more than the 1000 bytes unpacked
  // here.
  EXPECT_GT(*real, 1000u);
}

}  // namespace
