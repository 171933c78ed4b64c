/*
 * Table-driven checks for the helpers that name a downloaded installer: the version is reduced to
 * a form usable in a file name, the extension is taken from the URL path, the two are joined into
 * the final name, and SHA-256 digests are rendered as hex. Each row feeds one input through a
 * helper and compares the result, printing the input on a mismatch.
 */
#include "shell/update/update.hpp"

#include <gtest/gtest.h>

namespace lumo::shell {
namespace {

// Blanks at both ends are dropped, each character other than ASCII letters, digits, '.', '-' and
// '_' becomes exactly one '_' whatever its byte length, and an empty input gives "unknown"; '/',
// '\\' and ':' are replaced too, so a version cannot add folders to the name.
TEST(UpdateInstallerName, SanitizesVersion) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" 12.0 beta/1 ", "12.0_beta_1"},
      {"", "unknown"},
      {" \t\xE3\x80\x80", "unknown"},
      {"11.0.1", "11.0.1"},
      {"v1.2-rc_3", "v1.2-rc_3"},
      {"../..\\x:y", ".._.._x_y"},
      {"Bản 2", "B_n_2"},          // one '_' per character, not per byte
      {"1\xF0\x9F\x98\x80" "2", "1_2"},  // U+1F600
      {"a\xFF" "b", "a_b"},             // a stray byte counts as one character
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_version_for_file(c.in), c.out) << '"' << c.in << '"';
}

// Only the last segment of an absolute URL's path counts: query and fragment are ignored, the
// suffix is lower-cased, and only msi, exe, appimage, deb, rpm and dmg are kept, so
// "lumo.appimage.deb" gives ".deb" while a trailing slash, an encoded dot, "setup.msi.zip" or a
// relative URL gives ".bin".
TEST(UpdateInstallerName, ExtensionFromUrlPath) {
  const struct {
    const char* url;
    const char* ext;
  } cases[] = {
      {"https://127.0.0.1/dl/Setup.MSI?download=1#top", ".msi"},
      {"https://127.0.0.1/setup.exe", ".exe"},
      {"https://127.0.0.1/Lumo.AppImage", ".appimage"},
      {"https://127.0.0.1/lumo_11.0.1_amd64.deb", ".deb"},
      {"https://127.0.0.1/lumo.rpm", ".rpm"},
      {"https://127.0.0.1/lumo.dmg", ".dmg"},
      {"https://127.0.0.1/lumo.appimage.deb", ".deb"},
      {"https://127.0.0.1/setup", ".bin"},
      {"https://127.0.0.1/setup.msi.zip", ".bin"},
      {"https://127.0.0.1/download?file=setup.msi", ".bin"},
      {"https://127.0.0.1/download#setup.exe", ".bin"},
      {"https://127.0.0.1/setup%2Emsi", ".bin"},
      {"https://127.0.0.1/setup.exe/", ".bin"},
      {"file:///C:/tmp/setup.exe", ".exe"},
      {"setup.exe", ".bin"},  // not an absolute URL
      {"", ".bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer_extension_from_url(c.url), c.ext) << c.url;
}

TEST(UpdateInstallerName, FileName) {
  EXPECT_EQ(installer_file_name("11.0.1", "https://127.0.0.1/a/Setup.MSI?x=1"), "lumo-11.0.1-installer.msi");
  // Worked example: "12.0 beta/1" sanitizes to "12.0_beta_1" and "/get" has no suffix, so the name
  // ends in "-installer.bin".
  EXPECT_EQ(installer_file_name("12.0 beta/1", "https://127.0.0.1/get"), "lumo-12.0_beta_1-installer.bin");
}

TEST(UpdateInstallerName, Sha256HexIsLowerCase) {
  // The expected text is lower-case hex, so a helper that returned upper case would fail here.
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace lumo::shell
