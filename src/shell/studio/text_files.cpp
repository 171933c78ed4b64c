/*
 * Validates and repairs UTF-8 text and reads and writes files for the studio commands, on top of
 * the common file layer. One decoder, utf8_sequence, measures each sequence and serves both the
 * strict check and the lossy copy. read_text_file applies the strict check to whatever read_file
 * returns. replace_file writes a temporary file, flushes it and renames it over the target, and
 * removes the temporary if any later step fails.
 */
#include "shell/studio/text_files.hpp"

#include "common/file_io.hpp"

#include <cstdint>

namespace lumo::studio {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Rejects a sequence that the end of the text cuts off; callers keep i below text.size(), so the
  // subtraction cannot wrap.
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong three- and four-byte forms, values past U+10FFFF, and surrogates: E0 80 80
  // decodes to 0, which is below 0x800, and ED A0 80 decodes to 0xD800. Two-byte overlongs never
  // reach this check, because the C0 and C1 lead bytes already fail above.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) {
      // Each rejected byte gets its own replacement: a truncated E2 82 yields two U+FFFD, because
      // the stray 82 is then rejected on its own.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string os_error_text(int err) { return files::os_error_text(err); }

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (text && !is_valid_utf8(*text)) return fail(std::string(kNotUtf8));
  return text;
}

Status write_file(const std::filesystem::path& path, std::string_view data) {
  auto file = files::OutputFile::open(path, files::OutputFile::Mode::truncate);
  if (!file) return fail(file.error());
  if (auto st = file->write_all(data); !st) return st;
  return file->close();
}

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view data) {
  // No following: a link planted at the temporary name must not redirect the write.
  auto file = files::OutputFile::open(temp, files::OutputFile::Mode::truncate_no_follow);
  if (!file) return fail(file.error());
  auto failed = [&](Status st) -> Status {
    files::remove_file(temp);
    return st;
  };
  // The replacement keeps the permissions the file had.
  file->copy_mode_from(path);
  if (auto st = file->write_all(data); !st) return failed(st);
  if (auto st = file->flush_to_disk(); !st) return failed(st);
  if (auto st = file->close(); !st) return failed(st);
  if (auto st = files::rename_over(temp, path); !st) return failed(st);
  return {};
}

}  // namespace lumo::studio
