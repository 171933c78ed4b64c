/*
 * End-to-end tests of run_custom_update on a POSIX host. Most tests serve a manifest and an
 * installer over https from a local server, run the updater against a FakeApp reporting version
 * 11.0.0, and then check what was fetched, saved, started and whether the app asked to exit.
 * UpdateRun gives each test a fresh folder under /tmp, points TMPDIR into it so the download
 * folder is TMPDIR/lumo_custom_updater, and limits PATH to its own bin folder so any msiexec found
 * must be a script the test wrote. Installers are small shell scripts that leave a marker file
 * when run, which the tests poll for. save_installer, launch_installer and prepare_download_folder
 * are also called directly to pin their error texts.
 */
#include "common/crypto/crypto.hpp"
#include "common/json/json.hpp"
#include "shell/fakes.hpp"
#include "shell/update/update.hpp"
#include "shell/update/update_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace lumo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;
using testing::UpdateServer;

// std::nullopt leaves sha256 out while nullptr writes a JSON null, so both forms of a missing
// digest can be served.
std::string manifest(const std::string& version, const std::string& url, std::optional<json::Json> sha256) {
  json::Json j = {{"version", version}, {"url", url}};
  if (sha256) j["sha256"] = *sha256;
  return json::write_compact(j);
}

// Only ASCII a-z change, which covers every letter a hex digest holds; used to show the digest
// match ignores case.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Polls every 10 ms until the file exists or the deadline passes; with a zero timeout it waits at
// most one interval before giving up.
std::optional<std::string> read_when_present(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder that exists but is empty counts as holding no files.
bool has_files(const fs::path& folder) { return fs::exists(folder) && !fs::is_empty(folder); }

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << body;
  // owner_all replaces the whole mode, so the script is readable, writable and executable by its
  // owner only.
  fs::permissions(path, fs::perms::owner_all);
}

// A script that writes `word` to `marker` in one step (sh's builtins and coreutils' mv by its full
// path, so that it needs nothing from PATH).
std::string marker_script(const fs::path& marker, const std::string& word) {
  // Writing to a .part file and renaming it means a marker appears only with its full content, so
  // a poller never reads half of it.
  return "#!/bin/sh\nprintf '%s' '" + word + "' > '" + marker.string() + ".part' && /bin/mv '" + marker.string() +
         ".part' '" + marker.string() + "'\n";
}

// No waiting; a missing file reads as "<missing>" so EXPECT_EQ shows it rather than failing on an
// empty optional.
std::string read_file(const fs::path& path) { return read_when_present(path, 0ms).value_or("<missing>"); }

// A throwaway TMPDIR, and a PATH that holds only the test's own bin folder, per test.
class UpdateRun : public UpdateServer {
 protected:
  void SetUp() override {
    UpdateServer::SetUp();
    // On a fatal failure in the base fixture, root_ stays empty and TearDown leaves TMPDIR and
    // PATH alone, since they were never changed.
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/lumo-update-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created folder's path.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "bin");
    // An unset variable is remembered as nullopt so TearDown can unset it again rather than set it
    // to an empty value.
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // Whatever else the machine has installed (an msiexec from Wine, say) stays out of reach.
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    // The folder the updater should pick; the DownloadFolder test confirms update_download_folder
    // returns this path.
    folder_ = root_ / "tmp" / "lumo_custom_updater";
  }
  void TearDown() override {
    // Clears any hook a test installed so it cannot run in later tests of the same process.
    set_installer_saved_hook(nullptr);
    if (!root_.empty()) {
      old_tmpdir_ ? ::setenv("TMPDIR", old_tmpdir_->c_str(), 1) : ::unsetenv("TMPDIR");
      old_path_ ? ::setenv("PATH", old_path_->c_str(), 1) : ::unsetenv("PATH");
      fs::remove_all(root_);
    }
    UpdateServer::TearDown();
  }

  void serve_installer(const std::string& path, std::string bytes) {
    server().route(path, test::HttpReply::text(200, std::move(bytes), "application/octet-stream"));
  }

  // shipped_context gives version 11.0.0, the current version every expected message compares
  // against; exit_code stays empty unless the updater asks the app to exit.
  testing::FakeApp app_{testing::shipped_context()};
  fs::path root_;
  fs::path folder_;
  std::optional<std::string> old_tmpdir_, old_path_;
};

// Each case must fail on the manifest alone: a version not newer after trimming, a relative,
// hostless or plain-http URL, a missing, null or blank digest, or a blank version.
TEST_F(UpdateRun, RefusesBeforeDownloading) {
  serve_installer("/setup.exe", "MZ installer");
  const std::string installer = https_url("/setup.exe");
  const std::string digest = sha256_hex(std::string_view("MZ installer"));
  const struct {
    std::string manifest;
    std::string error;
  } cases[] = {
      {manifest("11.0.0", installer, digest), "Đã là bản mới nhất (current: 11.0.0, latest: 11.0.0)."},
      {manifest(" 10.9 ", installer, digest), "Đã là bản mới nhất (current: 11.0.0, latest: 10.9)."},
      {manifest("11.0.1", "setup.exe", digest), "Update URL không hợp lệ: relative URL without a base"},
      {manifest("11.0.1", "https://", digest), "Update URL không hợp lệ: empty host"},
      {manifest("11.0.1", http_url("/setup.exe"), digest), "Release build yêu cầu URL file update dùng https."},
      {manifest("11.0.1", installer, std::nullopt), std::string(kNoInstallerSha256)},
      {manifest("11.0.1", installer, nullptr), std::string(kNoInstallerSha256)},
      {manifest("11.0.1", installer, " \t "), std::string(kNoInstallerSha256)},
      {manifest(" ", installer, digest), "Manifest updater thiếu field `version`."},
  };
  for (const auto& c : cases) {
    // Each iteration re-routes /manifest.json to the next case before running the updater.
    serve("/manifest.json", c.manifest);
    auto r = run_custom_update(app_, https_url("/manifest.json"));
    ASSERT_FALSE(r) << c.manifest;
    EXPECT_EQ(r.error(), c.error) << c.manifest;
  }
  EXPECT_EQ(run_custom_update(app_, " ").error(), "Thiếu URL manifest updater.");
  // Zero installer fetches across all cases shows every refusal came before downloading; the
  // folder was not even created.
  EXPECT_EQ(requests_for("/setup.exe"), 0u);
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(app_.exit_code);
}

TEST_F(UpdateRun, DownloadFaultsSaveAndStartNothing) {
  serve_installer("/payload.exe", "payload");
  serve_installer("/empty.exe", "");
  server().route("/missing.exe", test::HttpReply::text(404, "no"));
  // A 300 carrying a body and pointing at a valid installer; the updater must report the status
  // rather than follow it.
  auto choices = test::HttpReply::redirect(300, "/payload.exe");
  choices.body = "pick one";
  server().route("/choices.exe", choices);
  // A raw reply that promises 100 bytes and sends 15, so the body ends short.
  server().route("/short.exe",
                 test::HttpReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it"));
  const std::string payload_digest = sha256_hex(std::string_view("payload"));
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/x.exe";
  const std::string a64(64, 'A');
  // Errors are matched by prefix because transport messages carry system detail, and the SHA256
  // rows exactly; the row of 64 'A's with blanks shows the expected digest is trimmed and
  // lower-cased before it is compared and reported.
  const struct {
    std::string url;
    std::string sha256;
    std::string error;  // a prefix
  } cases[] = {
      {https_url("/missing.exe"), payload_digest, "Tải file cập nhật thất bại HTTP 404"},
      {https_url("/choices.exe"), payload_digest, "Tải file cập nhật thất bại HTTP 300"},
      {https_url("/empty.exe"), sha256_hex(std::string_view("")), "File cập nhật rỗng."},
      {closed, payload_digest, "Không tải được file cập nhật: Failed to connect to 127.0.0.1 port"},
      {https_url("/short.exe"), payload_digest, "Không đọc được bytes file cập nhật: "},
      {https_url("/payload.exe"), " " + a64 + " ",
       "SHA256 không khớp. expected=" + std::string(64, 'a') + ", actual=" + payload_digest},
      {https_url("/payload.exe"), "not-a-digest", "SHA256 không khớp. expected=not-a-digest, actual=" + payload_digest},
      {https_url("/payload.exe"), payload_digest.substr(0, 63),
       "SHA256 không khớp. expected=" + payload_digest.substr(0, 63) + ", actual=" + payload_digest},
  };
  for (const auto& c : cases) {
    serve("/manifest.json", manifest("11.0.1", c.url, c.sha256));
    auto r = run_custom_update(app_, https_url("/manifest.json"));
    ASSERT_FALSE(r) << c.url;
    EXPECT_THAT(r.error(), StartsWith(c.error)) << c.url;
    if (c.error.starts_with("SHA256")) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Only the three SHA256 rows fetch /payload.exe; following the 300 would have made the count 4.
  EXPECT_EQ(requests_for("/payload.exe"), 3u) << "a 300 is not followed";
  // The folder may exist, but no failure leaves a file in it.
  EXPECT_FALSE(has_files(folder_));
  EXPECT_FALSE(app_.exit_code);
}

TEST_F(UpdateRun, ErrorReplyBodyIsNotDownloaded) {
  auto huge = test::HttpReply::text(404, "", "text/html");
  // 200 << 20 is 209,715,200 bytes of generated body behind the 404.
  huge.generated_body = std::size_t{200} << 20;
  server().route("/gone.exe", huge);
  serve("/manifest.json", manifest("11.0.1", https_url("/gone.exe"), sha256_hex(std::string_view("x"))));
  auto r = run_custom_update(app_, https_url("/manifest.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tải file cập nhật thất bại HTTP 404");
  // Two replies go out, the manifest then the 404; the last must be incomplete with under 100 MiB
  // sent, showing the updater stopped reading after the status.
  ASSERT_TRUE(server().wait_for_sent(2));
  const auto sent = server().sent();
  EXPECT_EQ(sent.back().target, "/gone.exe");
  EXPECT_FALSE(sent.back().complete);
  EXPECT_LT(sent.back().body_bytes, std::size_t{100} << 20);
}

TEST_F(UpdateRun, StartsVerifiedInstallerThenExits) {
  const fs::path marker = root_ / "ran";
  const std::string script = marker_script(marker, "started");
  serve_installer("/dl/Lumo-Setup.AppImage", script);
  // Upper-case digest with blanks around it.
  serve("/manifest.json",
        manifest(" 11.0.1\n", " " + https_url("/dl/Lumo-Setup.AppImage?channel=stable") + " ",
                 "  " + upper(sha256_hex(script)) + "\n"));
  // An earlier run's folder, too open for a shared temporary folder.
  fs::create_directories(folder_);
  // Mode 0777 beforehand; the run must strip the group and other bits, as checked after it
  // returns.
  fs::permissions(folder_, fs::perms::all);

  auto r = run_custom_update(app_, https_url("/manifest.json"));
  // Taken right after the call returns, to measure how long the app waits before exiting.
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Đã chạy updater 11.0.0 -> 11.0.1");

  // The name joins the trimmed version with the lower-cased suffix of the URL path, the query
  // ignored.
  const fs::path installer = folder_ / "lumo-11.0.1-installer.appimage";
  EXPECT_EQ(read_when_present(marker, 10s), "started") << "the installer did not run";
  EXPECT_EQ(read_file(installer), script);
  // The saved installer must be executable by its owner, or the script could not have run.
  EXPECT_NE(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(folder_).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // No exit is pending at once; it must come within 10 s with code 0 and at least 850 ms after
  // run_custom_update returned.
  EXPECT_FALSE(app_.wait_for_exit(0ms)) << "exit came before the grace period";
  ASSERT_EQ(app_.wait_for_exit(10s), 0);
  EXPECT_GE(app_.exit_time - returned, 850ms);
}

TEST_F(UpdateRun, MsiGoesThroughMsiexec) {
  const fs::path marker = root_ / "msiexec-args";
  // The only msiexec reachable through the test's PATH; it writes each argument on its own line to
  // the marker.
  write_script(root_ / "bin" / "msiexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() +
                                              ".part' && /bin/mv '" + marker.string() + ".part' '" + marker.string() +
                                              "'\n");
  serve_installer("/dl/Setup.MSI", "msi package");
  serve("/manifest.json", manifest("11.0.1", https_url("/dl/Setup.MSI?download=1"),
                                   sha256_hex(std::string_view("msi package"))));

  auto r = run_custom_update(app_, https_url("/manifest.json"));
  ASSERT_TRUE(r) << r.error();
  const fs::path installer = folder_ / "lumo-11.0.1-installer.msi";
  // Expected: /i, the saved path whose .msi comes from "Setup.MSI?download=1", and /passive.
  EXPECT_EQ(read_when_present(marker, 10s), "/i\n" + installer.string() + "\n/passive\n");
  EXPECT_EQ(read_when_present(installer, 0ms), "msi package");
  ASSERT_EQ(app_.wait_for_exit(10s), 0);
}

TEST_F(UpdateRun, UnrunnableInstallerKeepsTheAppRunning) {
  // The path /download has no suffix, so the file is saved as .bin, and its text cannot be
  // executed.
  serve_installer("/download", "not a program");
  serve("/manifest.json",
        manifest("11.0.1", https_url("/download?id=7"), sha256_hex(std::string_view("not a program"))));
  auto r = run_custom_update(app_, https_url("/manifest.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Không chạy được trình cập nhật: Exec format error");
  EXPECT_EQ(read_when_present(folder_ / "lumo-11.0.1-installer.bin", 0ms), "not a program");  // kept
  // Waits longer than the 850 ms a successful start must wait before exiting, so no exit was
  // scheduled after the failure.
  EXPECT_FALSE(app_.wait_for_exit(1100ms));
}

TEST_F(UpdateRun, PlantedLinksAreNeitherFollowedNorStarted) {
  // An earlier run's folder, once open to everyone, with links planted at the installer's name
  // and beside it.
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::all);
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep me";
  const fs::path installer = folder_ / "lumo-11.0.1-installer.exe";
  // A symlink sits at the exact path the installer will be saved to, pointing at a file outside
  // the folder.
  fs::create_symlink(victim, installer);

  const fs::path marker = root_ / "ran";
  const std::string script = marker_script(marker, "downloaded");
  serve_installer("/setup.exe", script);
  serve("/manifest.json", manifest("11.0.1", https_url("/setup.exe"), sha256_hex(script)));
  auto r = run_custom_update(app_, https_url("/manifest.json"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_when_present(marker, 10s), "downloaded");
  // The link's target keeps its content, and the link itself is replaced by a regular file holding
  // the downloaded script.
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(installer));
  EXPECT_EQ(read_file(installer), script);
  EXPECT_EQ(fs::status(folder_).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  ASSERT_EQ(app_.wait_for_exit(10s), 0);
}

TEST_F(UpdateRun, InstallerSwappedAfterSavingIsNotWhatStarts) {
  const fs::path marker = root_ / "ran";
  const std::string script = marker_script(marker, "verified");
  const fs::path other = root_ / "other";
  write_script(other, marker_script(marker, "swapped"));
  // The hook runs after the installer is saved, replacing the file at that path with a different
  // script.
  set_installer_saved_hook([&](const fs::path& saved) {
    fs::rename(other, saved);  // what someone able to write into the folder would do
  });
  serve_installer("/setup.bin", script);
  serve("/manifest.json", manifest("11.0.1", https_url("/setup.bin"), sha256_hex(script)));

  auto r = run_custom_update(app_, https_url("/manifest.json"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_when_present(marker, 10s), "verified");
  // The name now holds the swapped script, yet the marker reads "verified": what started is the
  // checked bytes, not what the name points to afterwards.
  EXPECT_EQ(read_file(folder_ / "lumo-11.0.1-installer.bin"), marker_script(marker, "swapped"));
  ASSERT_EQ(app_.wait_for_exit(10s), 0);
}

TEST_F(UpdateRun, MissingTemporaryFolderIsCreated) {
  // Neither level exists; the run must create both, plus lumo_custom_updater beneath them.
  const fs::path temp = root_ / "gone" / "deeper";
  ::setenv("TMPDIR", temp.c_str(), 1);
  const fs::path marker = root_ / "ran";
  const std::string script = marker_script(marker, "started");
  serve_installer("/setup.exe", script);
  serve("/manifest.json", manifest("11.0.1", https_url("/setup.exe"), sha256_hex(script)));
  auto r = run_custom_update(app_, https_url("/manifest.json"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_when_present(marker, 10s), "started");
  EXPECT_EQ(read_file(temp / "lumo_custom_updater" / "lumo-11.0.1-installer.exe"), script);
  ASSERT_EQ(app_.wait_for_exit(10s), 0);
}

TEST_F(UpdateRun, LaunchFaults) {
  // These cases call save and launch directly, so the download folder is made first.
  ASSERT_TRUE(prepare_download_folder(folder_));
  const struct {
    const char* name;
    std::string content;
    const char* error;
  } cases[] = {
      // No msiexec on the test's PATH.
      {"pkg.MSI", "msi", "Không chạy được trình cập nhật MSI: No such file or directory"},
      {"noext", "plain text", "Không chạy được trình cập nhật: Exec format error"},
      {"script.exe", "#!/nonexistent/interpreter\n",
       "Không chạy được trình cập nhật: No such file or directory"},
  };
  // The MSI case fails to find msiexec on PATH and has its own prefix; the other two fail at exec,
  // one not a program and one naming a missing interpreter.
  for (const auto& c : cases) {
    auto saved = save_installer(folder_ / c.name, c.content);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    auto st = launch_installer(*saved);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.error) << c.name;
  }
}

TEST_F(UpdateRun, SaveReplacesWhatIsAtTheName) {
  ASSERT_TRUE(prepare_download_folder(folder_));
  const fs::path path = folder_ / "lumo-1-installer.exe";
  // The old file is longer than the new content, so any leftover tail would show in the reads
  // below.
  std::ofstream(path) << "an older installer, longer than the new one";
  auto saved = save_installer(path, "new");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_saved_installer(*saved).value_or("?"), "new");
  EXPECT_EQ(read_file(path), "new");
  // The saved file gets mode 0700 whatever the mode of the file it replaced.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directory(folder_ / "a-folder");
  // Saving onto a folder or into a missing folder fails with the bare system error text.
  auto st = save_installer(folder_ / "a-folder", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Is a directory");
  st = save_installer(root_ / "no-such-folder" / "x.exe", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No such file or directory");
}

TEST_F(UpdateRun, DownloadFolder) {
  auto folder = update_download_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, folder_);

  const fs::path nested = root_ / "a" / "b" / "lumo_custom_updater";
  // Missing parents are created and the folder ends up with mode 0700.
  ASSERT_TRUE(prepare_download_folder(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms::owner_all);
  fs::permissions(nested, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_write);
  ASSERT_TRUE(prepare_download_folder(nested));  // already there, made private again
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms::owner_all);

  const fs::path link = root_ / "link";
  // A symlink is refused even when it leads to a good folder, and the message names the link.
  fs::create_directory_symlink(nested, link);
  auto st = prepare_download_folder(link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), link.string() + " is not a folder");

  std::ofstream(root_ / "file") << "x";
  // A regular file in the path makes creation fail with the ENOTDIR text.
  st = prepare_download_folder(root_ / "file" / "sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Not a directory");

  // Skipped for root, which owns "/" and so would pass the ownership check.
  if (::geteuid() != 0) {
    st = prepare_download_folder("/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "/ belongs to another user");
  }
}

}  // namespace
}  // namespace lumo::shell
