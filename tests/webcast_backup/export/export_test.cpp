/*
 * Tests the export of the studio's effect configuration: choosing a camera and its configuration
 * from the two JSON stores, finding the bitmap files it names, and writing a zip with those files
 * and a config.json manifest. The manifest's "content" wraps the chosen configuration, and "files"
 * lists each kept file's path relative to the studio root with backslashes. "sign" hashes the
 * content and the files' bytes in order. Most tests call build_effect_config_backup on parsed text
 * with a throwaway folder layout. Others go through collect_webcast_mate_state, which reads the
 * stores from disk first, or check the path, size and case-folding helpers on their own.
 */
#include "webcast_backup/export/export.hpp"

#include "common/crypto/crypto.hpp"
#include "common/zip/zip.hpp"
#include "common/text/case.hpp"
#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>

namespace lumo::backup {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The platform's separator, so expected paths match how fs::path renders them on either system.
constexpr char kSep = fs::path::preferred_separator;

// Turns forward slashes into that separator for expected values.
std::string sep(std::string text) {
  for (char& c : text) {
    if (c == '/') c = kSep;
  }
  return text;
}

// A JSON string literal of `text`.
std::string q(const std::string& text) { return json::write_compact(Json(text)); }
// These overloads let a path or C string be spliced into JSON source text with its backslashes and
// quotes escaped.
std::string q(const char* text) { return q(std::string(text)); }
std::string q(const fs::path& path) { return q(path.string()); }

// A parse failure is recorded as a test failure, and a null Json is returned so the test can go on
// to report more.
Json parse(std::string_view text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value) << value.error() << " in " << text;
  return value ? *value : Json();
}

// The sign over the content and the files' bytes, computed independently.
std::string expected_sign(const std::string& content, const std::vector<std::string>& file_bytes) {
  // The sign recipe: the SHA-1 hex of the content and of each file's bytes, in kept order, written
  // as a compact JSON array of strings, then hashed again. With no files it is the hash of
  // `["<hash of content>"]`.
  std::string list = "[\"" + crypto::sha1_hex(content) + "\"";
  for (const auto& bytes : file_bytes) list += ",\"" + crypto::sha1_hex(bytes) + "\"";
  return crypto::sha1_hex(list + "]");
}

// Sets or unsets environment variables for one scope, restoring them afterwards.
class EnvGuard {
 public:
  // Only the first value seen for a name is saved, so setting it twice still restores the value
  // from before the guard; nullopt means unset.
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      lumo::testing::set_env(name, *value);
    } else {
      lumo::testing::unset_env(name);
    }
  }
  // Puts back every name this guard touched, unsetting those that had no value.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        lumo::testing::set_env(name.c_str(), *value);
      } else {
        lumo::testing::unset_env(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A throwaway base folder holding `webcast_mate/WBStore/cameraImages`.
class StoreExport : public ::testing::Test {
 protected:
  // Made canonical so expected paths compare equal to the canonical paths the export keeps, even
  // when the temp folder sits behind a link. The pid and test name keep parallel runs apart.
  void SetUp() override {
    base_ = fs::canonical(fs::temp_directory_path()) /
            ("lumo_store_export_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run that did not reach TearDown.
    fs::remove_all(base_);
    paths_ = studio_store_paths(base_);
    fs::create_directories(paths_.bitmap_folder);
  }
  // The error_code overload keeps a failed cleanup from throwing in teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // Binary mode writes the bytes untranslated, so the sign checks match them exactly.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path bitmap(const std::string& name, const std::string& bytes) { return write(paths_.bitmap_folder / name, bytes); }

  void stores(const std::string& effect, const std::string& source) {
    write(paths_.effect_store_file, effect);
    write(paths_.source_store_file, source);
  }

  // Builds from text without touching the store files; only bitmaps are read from disk.
  Result<EffectConfigBackup> build(std::string_view effect_store, std::string_view source_store) {
    return build_effect_config_backup(parse(effect_store), parse(source_store), paths_.studio_root,
                                      paths_.bitmap_folder);
  }

  fs::path base_;
  StudioStorePaths paths_;
};

// Neither path exists, so no files are found and the single config c1 is chosen. The content wraps
// it as {"config":{}}, and the sign is the recipe above with the content's hash alone.
TEST(StoreSign, WorkedExample) {
  const auto backup = build_effect_config_backup(parse(R"({"configs":{"c1":{}}})"), parse("{}"),
                                                 "/nowhere/webcast_mate", "/nowhere/webcast_mate/WBStore/cameraImages");
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(backup->content, R"({"config":{}})");
  EXPECT_EQ(crypto::sha1_hex(backup->content), "cc36ecc365b93395fe0ae71f16d0a5a289818b32");
  EXPECT_TRUE(backup->file_paths.empty());
  EXPECT_TRUE(backup->files.empty());
  EXPECT_EQ(backup->sign, "1a2e322c441ec6e3d140532c75bf49f8f581f0aa");
}

// The current scene s2 names " c2 ", which is trimmed to c2. Its safeArea width 0 is not positive,
// so width 1280 comes from the payload string and height 720.5 from effect1, rounded to 721. That
// gives 1280_721_empty_bitmap.png, which the config also names, so it is kept once. The c1 bitmap
// is left out.
TEST_F(StoreExport, MainPathGivesTheArchiveOfTheCurrentCameraWithItsBitmaps) {
  const std::string actual_png = "actual-bytes";
  const std::string empty_png(3000, '\x7f');
  bitmap("c2_actual_bitmap.png", actual_png);
  // Names the same file the pattern builds, which makes the dedupe necessary.
  const auto empty = bitmap("1280_721_empty_bitmap.png", empty_png);
  bitmap("c1_actual_bitmap.png", "belongs to another config");
  // Members in file order, Vietnamese text and an escaped quote in the configuration.
  stores(R"({"effectConfigStore":{"configs":{
             "c1":{"name":"một"},
             "c2":{"name":"Hai \"2\"","zeta":1,"alpha":[1.5,null],"safeArea":{"width":0,"emptyBitmapFile":)" +
             q(empty) + R"(}}}}})",
         R"({"sourceStore":{"currentScene":"s2","sceneSource":{
             "s1":{"data":{"a":{"type":"camera","effectConfigId":"c1"}}},
             "s2":{"data":{"b":{"type":"camera","effectConfigId":" c2 ",
                   "payload":{"width":"1280","effect1":{"safeArea":{"height":720.5}}}}}}}}})");

  // The second argument is passed through as given; the manifest checks below do not depend on it.
  auto zip = collect_webcast_mate_state(paths_, 1700000000);
  ASSERT_TRUE(zip) << zip.error();
  auto archive = zip::ZipArchive::open(*zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 3u);
  EXPECT_EQ(archive->entries()[0].name, "1280_721_empty_bitmap.png");
  EXPECT_EQ(archive->entries()[1].name, "c2_actual_bitmap.png");
  EXPECT_EQ(archive->entries()[2].name, "config.json");
  EXPECT_EQ(*archive->read(archive->entries()[0]), empty_png);
  EXPECT_EQ(*archive->read(archive->entries()[1]), actual_png);

  // Member order and escaping follow the store file, and only the chosen configuration sits under
  // "config".
  const std::string content = "{\"config\":{\"name\":\"Hai \\\"2\\\"\",\"zeta\":1,\"alpha\":[1.5,null],"
                              "\"safeArea\":{\"width\":0,\"emptyBitmapFile\":" + q(empty) + "}}}";
  const auto manifest = parse(*archive->read(archive->entries()[2]));
  EXPECT_EQ(manifest["content"], content);
  // Both files lie under the studio root, so their names start at the root with a backslash.
  EXPECT_EQ(manifest["files"], Json::array({R"(\WBStore\cameraImages\1280_721_empty_bitmap.png)",
                                            R"(\WBStore\cameraImages\c2_actual_bitmap.png)"}));
  EXPECT_EQ(manifest["sign"], expected_sign(content, {empty_png, actual_png}));

  // The same archive through the environment.
  EnvGuard env;
  // With APPDATA set to the base folder, the no-argument export finds the same store and produces
  // the same manifest bytes.
  env.set("APPDATA", base_.string());
  auto through_env = collect_webcast_mate_state();
  ASSERT_TRUE(through_env) << through_env.error();
  auto env_archive = zip::ZipArchive::open(*through_env);
  ASSERT_TRUE(env_archive);
  ASSERT_EQ(env_archive->size(), 3u);
  EXPECT_EQ(*env_archive->read(env_archive->entries()[2]), *archive->read(archive->entries()[2]));
}

// APPDATA wins whenever it is set and valid UTF-8, even when empty, which leaves a relative path.
// Otherwise USERPROFILE/AppData/Roaming is used, and if that is also missing or not UTF-8, the
// relative AppData/Roaming.
TEST(StudioFolders, BaseFolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> appdata, userprofile;
    std::string store_folder;
  };
  const Case cases[] = {
      {"/home/ann/.config", "/home/ann", "/home/ann/.config/webcast_mate/WBStore"},
      {std::nullopt, R"(C:\Users\Ann)", sep(R"(C:\Users\Ann/AppData/Roaming/webcast_mate/WBStore)")},
      {std::nullopt, std::nullopt, sep("AppData/Roaming/webcast_mate/WBStore")},
      {"", "/home/ann", sep("webcast_mate/WBStore")},                               // empty APPDATA used as is
      {"/bad\xff", "/home/ann", sep("/home/ann/AppData/Roaming/webcast_mate/WBStore")},  // not UTF-8
      {std::nullopt, "/bad\xff", sep("AppData/Roaming/webcast_mate/WBStore")},
  };
  for (const auto& c : cases) {
    // A fresh guard per row, so each case starts from the real environment.
    EnvGuard env;
    env.set("APPDATA", c.appdata);
    env.set("USERPROFILE", c.userprofile);
    const auto paths = studio_store_paths(studio_base_folder());
    EXPECT_EQ(paths.store_folder.string(), c.store_folder) << c.appdata.value_or("(unset)");
  }
  // The fixed layout under any base: webcast_mate, then WBStore, then the two store files and
  // cameraImages.
  const auto paths = studio_store_paths("/r");
  EXPECT_EQ(paths.studio_root.string(), sep("/r/webcast_mate"));
  EXPECT_EQ(paths.bitmap_folder.string(), sep("/r/webcast_mate/WBStore/cameraImages"));
  EXPECT_EQ(paths.effect_store_file.string(), sep("/r/webcast_mate/WBStore/effectConfigStore.json"));
  EXPECT_EQ(paths.source_store_file.string(), sep("/r/webcast_mate/WBStore/sourceStore.json"));
}

// A missing store folder or either store file gives the not-installed message before any file is
// parsed. So an unparsable effect store next to a missing source store still reports the missing
// file.
TEST_F(StoreExport, MissingStoreFolderOrFileIsNotInstalledBeforeAnythingIsRead) {
  EXPECT_NE(kWebcastMateNotInstalled.find("Webcast Mate"), std::string_view::npos);
  // Effect store that does not parse, no source store: the missing file wins.
  write(paths_.effect_store_file, "not json");
  // Only the effect store exists, and it is not JSON.
  EXPECT_EQ(collect_webcast_mate_state(paths_).error(), kWebcastMateNotInstalled);

  fs::remove(paths_.effect_store_file);
  write(paths_.source_store_file, "{}");
  EXPECT_EQ(collect_webcast_mate_state(paths_).error(), kWebcastMateNotInstalled);

  fs::remove_all(paths_.store_folder);
  EXPECT_EQ(collect_webcast_mate_state(paths_).error(), kWebcastMateNotInstalled);
}

// Read faults carry the system's text and invalid UTF-8 counts as a read fault, while JSON faults
// give line and column. A byte order mark is refused, surrounding white space is accepted, and
// member order is kept.
TEST_F(StoreExport, StoreFileErrors) {
  const fs::path file = base_ / "store.json";
  EXPECT_EQ(read_json_file(file).error(), "Không đọc được " + file.string() + ": No such file or directory");
  // A directory fails at the read, not at the parse.
  EXPECT_EQ(read_json_file(base_).error(), "Không đọc được " + base_.string() + ": Is a directory");
  write(file, "{\"a\":\"\xff\"}");
  EXPECT_EQ(read_json_file(file).error(), "Không đọc được " + file.string() + ": stream did not contain valid UTF-8");
  write(file, "{\"a\":1,}");
  EXPECT_EQ(read_json_file(file).error(), "JSON lỗi ở " + file.string() + ": trailing comma at line 1 column 8");
  write(file, "{} {}");
  EXPECT_EQ(read_json_file(file).error(), "JSON lỗi ở " + file.string() + ": trailing characters at line 1 column 4");
  write(file, "\xEF\xBB\xBF{}");  // a byte order mark is not JSON
  EXPECT_TRUE(read_json_file(file).error().starts_with("JSON lỗi ở " + file.string() + ": "));
  // White space before and after the value is accepted, and member order survives the round trip.
  write(file, " \r\n\t{\"b\":2,\"a\":1}\n\r\t ");
  auto value = read_json_file(file);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(json::write_compact(*value), R"({"b":2,"a":1})");

  // Through the export: the effect store is read first.
  stores("[", "{");
  // Both stores are broken, and the effect store's error is the one reported.
  EXPECT_TRUE(collect_webcast_mate_state(paths_).error().starts_with("JSON lỗi ở " + paths_.effect_store_file.string()));
  stores(R"({"configs":{"c":{}}})", "{");
  EXPECT_TRUE(collect_webcast_mate_state(paths_).error().starts_with("JSON lỗi ở " + paths_.source_store_file.string()));
}

// Returns the member when the document is an object with exactly that key, whatever its kind;
// otherwise the whole document, including an array holding the store.
TEST(StoreSelection, StoreInDocument) {
  const Json wrapped = parse(R"({"x":1,"effectConfigStore":{"configs":{}}})");
  EXPECT_EQ(&store_in_document(wrapped, "effectConfigStore"), &wrapped["effectConfigStore"]);
  const Json bare = parse(R"({"configs":{}})");
  EXPECT_EQ(&store_in_document(bare, "effectConfigStore"), &bare);
  const Json array = parse(R"([{"sourceStore":{}}])");
  EXPECT_EQ(&store_in_document(array, "sourceStore"), &array);
  const Json odd = parse(R"({"sourceStore":5})");  // any kind is taken
  EXPECT_EQ(store_in_document(odd, "sourceStore"), Json(5));
  // Keys are compared whole, so a key that only starts with the name does not match.
  const Json longer = parse(R"({"sourceStore\u0000x":{"n":1}})");  // not the member: the whole document
  EXPECT_EQ(&store_in_document(longer, "sourceStore"), &longer);
}

// Each configuration has a distinct "n", so the content shows which one was picked.
TEST_F(StoreExport, CameraSelection) {
  // Each camera names its own configuration, so the content tells which one was selected.
  const std::string effect = R"({"configs":{"first":{"n":1},"a":{"n":"a"},"b":{"n":"b"},"c":{"n":"c"},"d":{"n":"d"}}})";
  struct Case {
    const char* source;
    const char* selected;
  };
  // Rules: a string currentScene naming a scene with a camera wins; otherwise the first scene in
  // file order with a camera. Within a scene `data` is searched before `data2`, and only object
  // members count, so in s3 the array `data` is passed over and c is found. `type` must equal
  // "camera" exactly. With no camera, the first configuration is used.
  const Case cases[] = {
      {R"({"currentScene":"s2","sceneSource":{"s1":{"data":{"x":{"type":"camera","effectConfigId":"a"}}},
                                               "s2":{"data":{"x":{"type":"camera","effectConfigId":"b"}}}}})", "b"},
      {R"({"currentScene":"","sceneSource":{"s1":{"data":{"x":{"type":"camera","effectConfigId":"a"}}},
                                             "s2":{"data":{"x":{"type":"camera","effectConfigId":"b"}}}}})", "a"},
      {R"({"sceneSource":{"s1":{"data":{"x":{"type":"camera","effectConfigId":"a"}}},
                          "s2":{"data":{"x":{"type":"camera","effectConfigId":"b"}}}}})", "a"},
      {R"({"currentScene":7,"sceneSource":{"s1":{"data":{"x":{"type":"camera","effectConfigId":"a"}}},
                                            "s2":{"data":{"x":{"type":"camera","effectConfigId":"b"}}}}})", "a"},
      // Neither side is trimmed.
      {R"({"currentScene":"s2 ","sceneSource":{"s1":{"data":{"x":{"type":"camera","effectConfigId":"a"}}},
                                                "s2":{"data":{"x":{"type":"camera","effectConfigId":"b"}}}}})", "a"},
      // The current scene has no camera: the first camera of the first scene that has one.
      {R"({"currentScene":"s1","sceneSource":{"s1":{"data":{"x":{"type":"mic"}}},"s2":5,
              "s3":{"data":[{"type":"camera","effectConfigId":"d"}],"data2":{"x":{"type":"camera","effectConfigId":"c"}}},
              "s4":{"data":{"x":{"type":"camera","effectConfigId":"b"}}}}})", "c"},
      // `data` before `data2`, whatever their order in the file.
      {R"({"currentScene":"s","sceneSource":{"s":{"data2":{"x":{"type":"camera","effectConfigId":"b"}},
                                                  "data":{"y":{"type":"camera","effectConfigId":"a"}}}}})", "a"},
      // Letter case counts in `type`.
      {R"({"sceneSource":{"s":{"data":{"x":{"type":"Camera","effectConfigId":"a"},
                                       "y":{"type":"camera","effectConfigId":"c"}}}}})", "c"},
      // No camera at all: the first configuration.
      {R"({"sceneSource":{"s":{"data":{"x":{"type":"Camera","effectConfigId":"a"}}}}})", "first"},
      {R"({"sceneSource":[]})", "first"},
  };
  // The expected content is the chosen config written compactly under "config".
  for (const auto& c : cases) {
    auto backup = build(effect, c.source);
    ASSERT_TRUE(backup) << backup.error() << " for " << c.source;
    const Json expected = parse(effect)["configs"][c.selected];
    EXPECT_EQ(backup->content, "{\"config\":" + json::write_compact(expected) + "}") << c.source;
  }
}

// Each case states the source's effectConfigId through `source`; "{}" gives no camera at all.
TEST_F(StoreExport, ConfigIdAndConfiguration) {
  const std::string camera_with = R"({"sceneSource":{"s":{"data":{"x":{"type":"camera","effectConfigId":ID}}}}})";
  auto source = [&](const std::string& id) { return std::string(camera_with).replace(camera_with.find("ID"), 2, id); };
  struct Case {
    std::string effect, source;
    std::string expected;  // the selected config's "n", or the error text
    bool ok;
  };
  // The camera's id is trimmed, including the ideographic space and tab. A blank or non-string id
  // falls back to the first link whose configId is a non-blank string, trimmed, so l3 gives lk.
  // With no such link, or links given as an array, the first configuration is used, with its key
  // untrimmed as " k ". Only a named id that is absent is "not found"; no configuration at all
  // gives the no-effect-config message.
  const Case cases[] = {
      {R"({"configs":{"x":{"n":"x"},"id":{"n":"id"}}})", source(q(" \u3000id\t ")), "id", true},
      {R"({"configLinks":{"l0":{"configId":" "},"l1":{"configId":5},"l2":7,"l3":{"configId":" lk "}},
           "configs":{"x":{"n":"x"},"lk":{"n":"lk"}}})", source(q("  ")), "lk", true},
      {R"({"configLinks":{"l0":{"configId":""}},"configs":{" k ":{"n":"k"},"lk":{}}})", source("null"), "k", true},
      {R"({"configLinks":{"l":{"configId":"lk"}},"configs":{"x":{},"lk":{"n":"lk"}}})", "{}", "lk", true},
      {R"({"configLinks":[{"configId":"lk"}],"configs":{"x":{"n":"x"},"lk":{}}})", "{}", "x", true},
      {R"({"configs":{"x":{"n":"x"}}})", source(q("gone")), "Không tìm thấy config gone.", false},
      {R"({"configLinks":{"l":{"configId":"lk"}},"configs":[]})", "{}", "Không tìm thấy config lk.", false},
      {R"({"configs":{}})", "{}", "Không tìm thấy effect config trong WBStore.", false},
      {R"({"configs":[{"n":1}]})", source(q(" ")), "Không tìm thấy effect config trong WBStore.", false},
      {"[]", "[]", "Không tìm thấy effect config trong WBStore.", false},
      // Ids are compared whole, a NUL included, whichever way they come.
      {R"({"configs":{"c1":{"n":"c1"},"c1\u0000x":{"n":"c1x"}}})", source(R"("c1\u0000x")"), "c1x", true},
      {R"({"configs":{"c1\u0000x":{"n":"c1x"},"c1":{"n":"c1"}}})", source(q("c1")), "c1", true},
      {R"({"configLinks":{"l":{"configId":"c1\u0000x"}},"configs":{"c1":{"n":"c1"},"c1\u0000x":{"n":"c1x"}}})",
       "{}", "c1x", true},
      {R"({"configs":{"c1":{"n":"c1"}}})", source(R"("c1\u0000x")"), "Không tìm thấy config c1" + std::string(1, '\0') + "x.",
       false},
  };
  // Success rows compare the chosen config's "n"; failure rows compare the whole error text, NUL
  // byte included.
  for (const auto& c : cases) {
    auto backup = build(c.effect, c.source);
    if (c.ok) {
      ASSERT_TRUE(backup) << backup.error() << " for " << c.effect;
      EXPECT_EQ(parse(backup->content)["config"].value("n", ""), c.expected) << c.effect;
    } else {
      ASSERT_FALSE(backup) << c.effect;
      EXPECT_EQ(backup.error(), c.expected);
    }
  }
}

// Returns the first of up to three values that is a positive number or a string that parses as
// one, rounded with halves going up (720.5 to 721, ".5" to 1). Strings are trimmed of Unicode
// white space, and hex, units or a bare "1e" are refused. Infinity and overflow clamp to the int64
// maximum. "1e-400" underflows to 0 and is skipped, but "2E-1" is positive, so its rounded 0 ends
// the search. Nothing found gives 0.
TEST(StoreSizes, FirstPositiveNumber) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* values;  // a JSON array of up to three values; "absent" stands for a missing one
    std::int64_t expected;
  };
  // -2.5 and 0.0 are not positive, so 8 is taken.
  const Case cases[] = {
      {R"(["1280"])", 1280},
      {R"([720.5])", 721},
      {R"([2.5])", 3},
      {R"([" 640 "])", 640},
      {"[\"\u00a0640\u3000\"]", 640},
      {R"([0, 1280])", 1280},
      {R"(["abc", -5, 7])", 7},
      {R"([true, null, 9])", 9},
      {R"([[1], {"w":1}, 4])", 4},
      {R"(["", "12px", 5])", 5},
      {R"(["0x10", "1e", 6])", 6},
      {R"(["-3", -2.5, 8])", 8},
      {R"(["0", 0.0, 8])", 8},
      {R"(["1e3"])", 1000},
      {R"(["+7.4"])", 7},
      {R"([".5"])", 1},
      {R"(["5."])", 5},
      {R"(["2E-1", 3])", 0},  // a positive value that rounds to 0 is the size found
      {R"(["NaN", "-inf", 11])", 11},
      {R"(["Infinity"])", kMax},
      {R"(["1e400"])", kMax},
      {R"(["1e-400", 12])", 12},
      {R"([1e300])", kMax},
      {R"([9223372036854775807])", kMax},
      {R"([18446744073709551615])", kMax},
      {R"([99999999999999999999999])", kMax},
      {R"(["absent", "absent", 3])", 3},
      {R"([])", 0},
      {R"([0, -1, "x"])", 0},
  };
  for (const auto& c : cases) {
    const Json values = parse(c.values);
    // A null pointer stands for a member that is absent.
    const Json* v[3] = {nullptr, nullptr, nullptr};
    ASSERT_LE(values.size(), 3u) << c.values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] != "absent") v[i] = &values[i];
    }
    EXPECT_EQ(first_positive_number(v[0], v[1], v[2]), c.expected) << c.values;
  }
  // Covers a Json built from an int in code rather than read from text.
  const Json in_memory = 42;  // a signed integer not made by the reader
  EXPECT_EQ(first_positive_number(&in_memory, nullptr, nullptr), 42);
}

// The empty bitmap name needs both a width and a height, taken from the config's safeArea or from
// the camera payload (top level or effect1.safeArea). The actual bitmap name is the config id plus
// "_actual_bitmap.png".
TEST_F(StoreExport, SizesChooseTheEmptyBitmapName) {
  bitmap("1280_720_empty_bitmap.png", "e");
  bitmap("c_actual_bitmap.png", "a");
  const auto names = [&](const std::string& config_safe_area, const std::string& payload) {
    auto backup = build(R"({"configs":{"c":{"safeArea":)" + config_safe_area + "}}}",
                        R"({"sceneSource":{"s":{"data":{"x":{"type":"camera","effectConfigId":"c","payload":)" +
                            payload + "}}}}}");
    EXPECT_TRUE(backup) << backup.error();
    return backup ? backup->files : std::vector<std::string>{};
  };
  const std::vector<std::string> both = {R"(\WBStore\cameraImages\1280_720_empty_bitmap.png)",
                                         R"(\WBStore\cameraImages\c_actual_bitmap.png)"};
  const std::vector<std::string> actual_only = {R"(\WBStore\cameraImages\c_actual_bitmap.png)"};
  // Config width 0 is skipped for effect1's 1280, and config height "720" parses.
  EXPECT_EQ(names(R"({"width":0,"height":"720"})", R"({"effect1":{"safeArea":{"width":1280}}})"), both);
  EXPECT_EQ(names(R"({"width":1280})", R"({"height":720.4})"), both);
  EXPECT_EQ(names(R"({"width":1280})", R"({})"), actual_only);
  EXPECT_EQ(names(R"(null)", R"({"width":1280,"height":"x"})"), actual_only);
}

// Candidates come in the order: config safeArea empty and actual, then the payload's effect1 empty
// and actual, then the empty and actual names built from the sizes and id. Each is trimmed and
// kept once, by canonical path.
TEST_F(StoreExport, CandidatesAreKeptInOrderOncePerFile) {
  const auto a = write(base_ / "art" / "a.png", "A");
  const auto b = write(base_ / "art" / "b.png", "B");
  const auto c = write(base_ / "art" / "c.png", "C");
  const auto d = write(base_ / "art" / "d.png", "D");
  const auto empty = bitmap("2_3_empty_bitmap.png", "E");
  const auto actual = bitmap("c1_actual_bitmap.png", "F");
  fs::create_symlink(a, base_ / "art" / "link.png");
  const std::string effect =
      R"({"configs":{"c1":{"safeArea":{"width":2,"height":3,"emptyBitmapFile":)" + q(a) +
      R"(,"actualBitmapFile":)" + q(b) + "}}}}";
  auto source = [&](const std::string& item_empty, const std::string& item_actual) {
    return R"({"sceneSource":{"s":{"data":{"x":{"type":"camera","effectConfigId":"c1",
              "payload":{"effect1":{"safeArea":{"emptyBitmapFile":)" + item_empty + R"(,"actualBitmapFile":)" +
           item_actual + "}}}}}}}}";
  };

  // The payload's actual path is padded with tab, space and newline, and still matches d after
  // trimming.
  auto all = build(effect, source(q(c), q("\t " + d.string() + " \n")));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->file_paths, (std::vector<fs::path>{a, b, c, d, empty, actual}));
  ASSERT_EQ(all->files.size(), 6u);
  // Outside the studio root: the whole path, with backslashes.
  std::string outside = a.string();
  for (char& ch : outside) {
    if (ch == '/') ch = '\\';
  }
  // The `art` folder is outside the studio root, so the whole path is written with backslashes
  // instead of a root-relative name.
  EXPECT_EQ(all->files[0], outside);
  EXPECT_EQ(all->files[4], R"(\WBStore\cameraImages\2_3_empty_bitmap.png)");
  EXPECT_EQ(all->files[5], R"(\WBStore\cameraImages\c1_actual_bitmap.png)");
  EXPECT_EQ(all->sign, expected_sign(all->content, {"A", "B", "C", "D", "E", "F"}));

  // One file named through a link, through another spelling of the pattern's path, or in another
  // letter case: kept once, at its first place, in its canonical form.
  const std::string other_spelling = paths_.store_folder.string() + "//./cameraImages/../cameraImages//2_3_empty_bitmap.png";
  // The link resolves to a, and the redundant spelling resolves to the pattern's empty bitmap;
  // both are dropped as repeats at their later places.
  auto same = build(effect, source(q(base_ / "art" / "link.png"), q(other_spelling)));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->file_paths, (std::vector<fs::path>{a, b, empty, actual}));

  // Where the file system folds letter case, another spelling in other letter case is one file.
  const auto upper = bitmap("C1_ACTUAL_BITMAP.PNG", "G");
  // With case folding forced, upper's lower-case key matches the pattern's c1_actual_bitmap.png.
  // So upper keeps the earlier place and the pattern's own actual file is dropped.
  auto folded = build_effect_config_backup(parse(effect), parse(source(q(upper), "null")), paths_.studio_root,
                                           paths_.bitmap_folder, [](const fs::path&) { return true; });
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_EQ(folded->file_paths, (std::vector<fs::path>{a, b, upper, empty}));

  // Missing files and blank or non-text members are skipped; a missing bitmap folder is no error.
  fs::remove_all(paths_.bitmap_folder);
  // The blank config path and the non-text 5 are skipped, and so are missing.png and the pattern
  // files in the removed folder; only c remains.
  auto sparse = build(R"({"configs":{"c1":{"safeArea":{"emptyBitmapFile":"  ","actualBitmapFile":)" +
                          q(base_ / "art" / "missing.png") + "}}}}",
                      source("5", q(c)));
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(sparse->file_paths, (std::vector<fs::path>{c}));
}

// Whether names that differ only in letter case are one file is left to the predicate, so both
// answers can be tested on a file system that tells them apart.
TEST_F(StoreExport, NamesInOtherLetterCaseAreOneFileOnlyWhereTheFileSystemFoldsCase) {
  const auto upper = bitmap("C_EMPTY_BITMAP.PNG", "upper");
  const auto lower = bitmap("c_empty_bitmap.png", "lower");
  // On a folding file system the two writes made one file, so there is nothing to tell apart.
  if (fs::equivalent(upper, lower)) GTEST_SKIP() << "the temporary folder folds letter case";
  const std::string effect = R"({"configs":{"c":{"safeArea":{"emptyBitmapFile":)" + q(upper) +
                             R"(,"actualBitmapFile":)" + q(lower) + "}}}}";
  struct Case {
    const char* rule;
    FoldsCase folds_case;
    std::vector<fs::path> kept;
    std::vector<std::string> bytes;
  };
  // The third row uses the real check, which here finds two different files.
  const Case cases[] = {
      {"tells case apart", [](const fs::path&) { return false; }, {upper, lower}, {"upper", "lower"}},
      {"folds case", [](const fs::path&) { return true; }, {upper}, {"upper"}},
      {"this file system", file_system_folds_case, {upper, lower}, {"upper", "lower"}},
  };
  for (const auto& c : cases) {
    auto backup =
        build_effect_config_backup(parse(effect), parse("{}"), paths_.studio_root, paths_.bitmap_folder, c.folds_case);
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(backup->file_paths, c.kept) << c.rule;
    EXPECT_EQ(backup->files.size(), c.kept.size()) << c.rule;
    EXPECT_EQ(backup->sign, expected_sign(backup->content, c.bytes)) << c.rule;
  }

  // Both files reach the archive and its manifest on a file system that tells them apart.
  stores(effect, "{}");
  // With no sizes and no camera, only the two named files plus config.json reach the archive.
  auto zip = collect_webcast_mate_state(paths_);
  ASSERT_TRUE(zip) << zip.error();
  auto archive = zip::ZipArchive::open(*zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), 3u);
  EXPECT_EQ(archive->entries()[0].name, "C_EMPTY_BITMAP.PNG");
  EXPECT_EQ(archive->entries()[1].name, "c_empty_bitmap.png");
  EXPECT_EQ(*archive->read(archive->entries()[1]), "lower");
  const auto manifest = parse(*archive->read(archive->entries()[2]));
  EXPECT_EQ(manifest["files"], parse(R"(["\\WBStore\\cameraImages\\C_EMPTY_BITMAP.PNG",)"
                                     R"("\\WBStore\\cameraImages\\c_empty_bitmap.png"])"));
}

// Reports folding only when the name, spelled in the other letter case, leads to the same file; a
// missing file or a different file there means no folding.
TEST_F(StoreExport, FileSystemFoldsCaseWhenTheOtherSpellingLeadsToTheSameFile) {
  const auto mixed = bitmap("Mixed.png", "m");
  EXPECT_FALSE(file_system_folds_case(mixed)) << "no file under the other spelling";
  const auto twin = bitmap("mIXED.PNG", "t");
  if (fs::equivalent(mixed, twin)) GTEST_SKIP() << "the temporary folder folds letter case";
  EXPECT_FALSE(file_system_folds_case(mixed)) << "another file under the other spelling";
  fs::remove(twin);
  // A link stands in for a file system that finds the file under either spelling.
  fs::create_symlink(mixed, twin);
  // Both spellings now lead to one file, which is the case that counts as folding.
  EXPECT_TRUE(file_system_folds_case(mixed));
  // Without letters there is no other spelling.
  EXPECT_FALSE(file_system_folds_case(bitmap("1280_720.123", "n")));
}

// A relative candidate path resolves against the working directory at build time.
TEST_F(StoreExport, RelativeCandidateIsTakenFromTheWorkingDirectory) {
  const auto file = write(base_ / "work" / "rel.png", "R");
  const fs::path before = fs::current_path();
  fs::current_path(base_ / "work");
  auto backup = build(R"({"configs":{"c":{"safeArea":{"actualBitmapFile":"rel.png"}}}})", "{}");
  // Restored before any assertion, so a failing ASSERT cannot leave later tests in the wrong
  // folder.
  fs::current_path(before);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(backup->file_paths, (std::vector<fs::path>{file}));
}

// Names built from a config id are normalized, and they are kept only when the result stays inside
// cameraImages.
TEST_F(StoreExport, StoreTextCannotLeadThePatternNamesOutOfTheBitmapFolder) {
  // A config id with separators would name a file outside `cameraImages`.
  write(paths_.store_folder / "x_actual_bitmap.png", "outside");
  // `../x` would resolve to the store folder, where a matching file exists, so an empty result
  // shows the bound is enforced.
  auto backup = build(R"({"configs":{"../x":{}}})", "{}");
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_TRUE(backup->file_paths.empty());

  // A config id may name a subfolder of `cameraImages`, as long as the name resolves inside it.
  const auto nested = bitmap("sub/cfg_actual_bitmap.png", "nested");
  const auto top = bitmap("cfg_actual_bitmap.png", "top");
  write(base_ / "y_actual_bitmap.png", "far outside");
  // "sub/../../cameraImages/cfg" leaves the folder and comes back, so it is kept. cameraImages2 is
  // a sibling, not inside, and an absolute id is refused like any other escape.
  const std::pair<std::string, std::vector<fs::path>> cases[] = {
      {"sub/cfg", {nested}},
      {"sub//./cfg", {nested}},
      {"sub/../cfg", {top}},
      {"./cfg", {top}},
      {"sub/../../x", {}},
      {"../../y", {}},
      {"sub/../../cameraImages/cfg", {top}},
      {"sub/../../cameraImages2/cfg", {}},
      {paths_.store_folder.string() + "/x", {}},
  };
  for (const auto& [id, kept] : cases) {
    auto c = build(R"({"configs":{)" + q(id) + ":{}}}", "{}");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->file_paths, kept) << id;
  }
  auto sub = build(R"({"configs":{"sub/cfg":{}}})", "{}");
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(sub->files, (std::vector<std::string>{R"(\WBStore\cameraImages\sub\cfg_actual_bitmap.png)"}));
  EXPECT_EQ(sub->sign, expected_sign(sub->content, {"nested"}));

  // A NUL byte would cut the path short at the system call: such a path names nothing.
  const auto real = bitmap("real.png", "r");
  // The path is real up to the NUL, so an empty result shows the whole string is checked, not the
  // prefix the system call would see.
  auto nul = build(R"({"configs":{"c":{"safeArea":{"emptyBitmapFile":)" + q(real.string() + std::string(1, '\0') + "x") +
                       "}}}}",
                   "{}");
  ASSERT_TRUE(nul) << nul.error();
  EXPECT_TRUE(nul->file_paths.empty());
}

// A folder passes the existence check but cannot be read for the sign, so the build fails with a
// read error.
TEST_F(StoreExport, KeptFolderFailsTheSign) {
  const auto folder = base_ / "art";
  fs::create_directories(folder);
  auto backup = build(R"({"configs":{"c":{"safeArea":{"emptyBitmapFile":)" + q(folder) + "}}}}", "{}");
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error(), "Không đọc được bitmap " + folder.string() + ": Is a directory");
  // The export stops there.
  stores(R"({"configs":{"c":{"safeArea":{"emptyBitmapFile":)" + q(folder) + "}}}}", "{}");
  // The export returns that same error instead of writing an archive.
  EXPECT_EQ(collect_webcast_mate_state(paths_).error(), backup.error());
}

// Kept paths are canonical and so lie under the real base, not the alias root. The name is then
// the whole path with backslashes, starting with one because the POSIX path is absolute.
TEST_F(StoreExport, RootBehindALinkDoesNotContainTheCanonicalFiles) {
  bitmap("c_actual_bitmap.png", "a");
  fs::create_directory_symlink(base_, base_ / "alias");
  const auto alias = studio_store_paths(base_ / "alias");
  auto backup = build_effect_config_backup(parse(R"({"configs":{"c":{}}})"), parse("{}"), alias.studio_root,
                                           alias.bitmap_folder);
  ASSERT_TRUE(backup) << backup.error();
  ASSERT_EQ(backup->file_paths.size(), 1u);
  EXPECT_EQ(backup->file_paths[0], paths_.bitmap_folder / "c_actual_bitmap.png");
  // A POSIX absolute path's leading slash becomes the leading backslash.
  EXPECT_EQ(backup->files[0].front(), '\\');
  EXPECT_NE(backup->files[0].find("webcast_mate\\WBStore\\cameraImages\\c_actual_bitmap.png"), std::string::npos);
  EXPECT_NE(backup->files[0], R"(\WBStore\cameraImages\c_actual_bitmap.png)");
}

// The link resolves to a name that is not UTF-8, so the kept path must stay byte for byte and the
// sign must read that file. The archive must refuse the name rather than read another file.
TEST_F(StoreExport, NameThatIsNotUnicodeStillNamesItsFile) {
  // A link resolves to a name that is not UTF-8: the kept path must stay byte for byte, so the
  // sign reads that file, and the archive refuses the name rather than reading another file.
  const auto odd = write(base_ / "art" / "a\xff.png", "odd");
  // A name converted with replacement characters would point to this decoy, so its bytes must
  // never show up in the sign.
  write(base_ / "art" / "a\xEF\xBF\xBD.png", "decoy");
  fs::create_symlink(odd, base_ / "art" / "link.png");
  const std::string effect = R"({"configs":{"c":{"safeArea":{"emptyBitmapFile":)" + q(base_ / "art" / "link.png") + "}}}}";
  auto backup = build(effect, "{}");
  ASSERT_TRUE(backup) << backup.error();
  ASSERT_EQ(backup->file_paths, (std::vector<fs::path>{odd}));
  EXPECT_EQ(backup->sign, expected_sign(backup->content, {"odd"}));
  stores(effect, "{}");
  // The archive step rejects the name that is not UTF-8 and reports the kept path.
  EXPECT_EQ(collect_webcast_mate_state(paths_).error(), "Tên file không hợp lệ: " + odd.string());
}

TEST(StorePaths, SimplifyVerbatimPath) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\C:\Users\Ann\x.png)", R"(C:\Users\Ann\x.png)"},
      {R"(\\?\UNC\server\share\x.png)", R"(\\server\share\x.png)"},
      {R"(\\server\share\x.png)", R"(\\server\share\x.png)"},
      {R"(C:\x.png)", R"(C:\x.png)"},
      {"/home/ann/x.png", "/home/ann/x.png"},
      {"/home/a\xff.png", "/home/a\xff.png"},
      {R"(\\?)", R"(\\?)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(simplify_verbatim_path(in).native(), out) << in;
}

// A path under the root, after separators, repeated separators, the verbatim prefix and
// drive-letter case are evened out, becomes the rest of the path led by a backslash, or "\" for
// the root itself. Anything else comes back whole with backslashes. Letter case elsewhere must
// match, webcast_mate2 is not under webcast_mate, and a relative root never matches an absolute
// path.
TEST(StorePaths, RelativeStorePath) {
  const char* root = R"(C:\Users\Ann\AppData\Roaming\webcast_mate)";
  struct Case {
    const char* path;
    const char* root;
    const char* name;
  };
  // Only the drive letter is compared without case: "users\ann" in another case is not under the
  // root.
  const Case cases[] = {
      {R"(C:\Users\Ann\AppData\Roaming\webcast_mate\WBStore\cameraImages\c1_actual_bitmap.png)", root,
       R"(\WBStore\cameraImages\c1_actual_bitmap.png)"},
      {R"(\\?\c:\Users\Ann\AppData\Roaming\webcast_mate\WBStore\x.png)", root, R"(\WBStore\x.png)"},
      {R"(C:/Users//Ann\AppData\Roaming\webcast_mate//WBStore/x.png)", R"(\\?\C:\Users\Ann\AppData\Roaming\webcast_mate\)",
       R"(\WBStore\x.png)"},
      {R"(C:\Users\Ann\AppData\Roaming\webcast_mate)", root, R"(\)"},
      {"D:/art/frame.png", root, R"(D:\art\frame.png)"},
      {R"(C:\users\ann\AppData\Roaming\webcast_mate\WBStore\x.png)", root,
       R"(C:\users\ann\AppData\Roaming\webcast_mate\WBStore\x.png)"},
      {R"(C:\Users\Ann\AppData\Roaming\webcast_mate2\x.png)", root, R"(C:\Users\Ann\AppData\Roaming\webcast_mate2\x.png)"},
      {R"(C:\Users\Ann)", root, R"(C:\Users\Ann)"},
      {R"(\\?\UNC\srv\share\webcast_mate\WBStore\x.png)", R"(\\srv\share\webcast_mate)", R"(\WBStore\x.png)"},
      {"/home/ann/webcast_mate/WBStore/x.png", "/home/ann/webcast_mate/", R"(\WBStore\x.png)"},
      {"/home/ann/webcast_mate/WBStore/x.png", "home/ann/webcast_mate", R"(\home\ann\webcast_mate\WBStore\x.png)"},
      {"/home/ann/webcast_mate/WBStore/x.png", "webcast_mate", R"(\home\ann\webcast_mate\WBStore\x.png)"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_store_path(c.path, c.root), c.name) << c.path << " under " << c.root;
  // Applies the same rule to each path in order.
  EXPECT_EQ(collect_store_relative_paths({R"(C:\Users\Ann\AppData\Roaming\webcast_mate\a.png)", "D:/b.png"}, root),
            (std::vector<std::string>{R"(\a.png)", R"(D:\b.png)"}));
}

TEST(StorePaths, LowerCaseKey) {
  EXPECT_EQ(text::to_lower_unicode("C:\\Users\\ANN\\Ảnh.PNG"), "c:\\users\\ann\\ảnh.png");
  EXPECT_EQ(text::to_lower_unicode("\u0130STANBUL"), "i\u0307stanbul");
  EXPECT_EQ(text::to_lower_unicode("\u039F\u0394\u039F\u03A3 \u03A3A"), "\u03BF\u03B4\u03BF\u03C2 \u03C3a");
  // A byte that is not UTF-8 lowers to the replacement character rather than being kept.
  EXPECT_EQ(text::to_lower_unicode("a\xff"), "a\uFFFD");
}

}  // namespace
}  // namespace lumo::backup
