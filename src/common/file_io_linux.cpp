// POSIX file access: descriptors opened with O_CLOEXEC; paths are bytes, taken as UTF-8.
#ifndef _WIN32
#include "common/file_io.hpp"

#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lumo::files {

std::string os_error_text(int err) { return std::strerror(err); }

Result<std::string> read_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a child program started with exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string bytes;
  struct stat st {};
  // The size only sets the reservation; the loop reads until end of file, so a file that grows, or
  // one that reports a size of 0, is still read completely.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // Valid text is returned as it is; otherwise each invalid sequence, as utf8::decode measures it,
  // becomes one U+FFFD and valid sequences are copied.
  if (utf8::is_valid(text)) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto step = utf8::decode(text, i);
    if (step.valid) out.append(text, i, step.length);
    else utf8::append(out, 0xFFFD);
    i += step.length;
  }
  return out;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(ec.message());
  return canonical;
}

Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

Result<OutputFile> OutputFile::open(const std::filesystem::path& path, Mode mode, Failure* why) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  switch (mode) {
    case Mode::truncate: flags |= O_TRUNC; break;
    case Mode::truncate_no_follow: flags |= O_TRUNC | O_NOFOLLOW; break;
    case Mode::create_new: flags |= O_EXCL; break;
  }
  // Mode 0666 is reduced by the process umask; with O_NOFOLLOW a symbolic link at the name makes
  // open fail instead of being followed.
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    const int err = errno;
    if (why) *why = err == EEXIST ? Failure::exists : err == ENAMETOOLONG ? Failure::name_too_long : Failure::other;
    return fail(os_error_text(err));
  }
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held before taking over the other one; the self check keeps a
    // self-move from closing its own file.
    if (handle_ >= 0) ::close(int(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(int(handle_));
}

Status OutputFile::write_all(std::string_view data) {
  while (!data.empty()) {
    // write may write less than asked; the loop drops what was written and retries the rest, and
    // retries after EINTR.
    const ssize_t n = ::write(int(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

Status OutputFile::flush_to_disk() {
  if (::fsync(int(handle_)) != 0) return fail(os_error_text(errno));
  return {};
}

void OutputFile::copy_mode_from(const std::filesystem::path& existing) {
  struct stat old {};
  // Only the permission, setuid, setgid and sticky bits (07777) are copied, with the file-type
  // bits of st_mode masked off; a failure of fchmod is ignored.
  if (::stat(existing.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(int(handle_), old.st_mode & 07777);
}

Status OutputFile::close() {
  const int rc = ::close(int(handle_));
  // The handle is marked closed even when close fails, so the destructor never closes the
  // descriptor a second time.
  handle_ = -1;
  if (rc != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace lumo::files
#endif
