#include "common/zip/zip_writer.hpp"

#include <libdeflate.h>

#include <memory>

namespace lumo::zip {
namespace {

constexpr std::uint16_t kMadeBy = 0x032E;  // Unix, 4.6
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint32_t kFileAttributes = 0100644u << 16;
constexpr std::uint32_t kFolderAttributes = (040755u << 16) | 0x10;  // Unix mode and the MS-DOS folder bit
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr int kDeflateLevel = 6;

void put16(std::string& s, std::uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, std::uint16_t(v & 0xFFFF));
  put16(s, std::uint16_t(v >> 16));
}

struct DosTime {
  std::uint16_t time;
  std::uint16_t date;
};

DosTime dos_time(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  const bool broken_down = gmtime_s(&tm, &t) == 0;
#else
  const bool broken_down = gmtime_r(&t, &tm) != nullptr;
#endif
  if (!broken_down || tm.tm_year < 80) return {0, (1u << 5) | 1u};  // 1980-01-01 00:00
  if (tm.tm_year > 207) return {0, (1u << 5) | 1u};  // after 2107: likewise
  return {std::uint16_t((unsigned(tm.tm_hour) << 11) | (unsigned(tm.tm_min) << 5) | (unsigned(tm.tm_sec) / 2)),
          std::uint16_t((unsigned(tm.tm_year - 80) << 9) | (unsigned(tm.tm_mon + 1) << 5) | unsigned(tm.tm_mday))};
}

bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

Result<std::string> deflate(std::string_view data) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kDeflateLevel));
  if (!c) return fail("Cannot allocate memory for Deflate compression");
  std::string out;
  // Written in place: no zero fill of a buffer that the compressor overwrites.
  out.resize_and_overwrite(libdeflate_deflate_compress_bound(c.get(), data.size()), [&](char* p, std::size_t n) {
    return libdeflate_deflate_compress(c.get(), data.data(), data.size(), p, n);
  });
  if (out.empty()) return fail("Deflate compression failed");
  return out;
}

constexpr std::size_t kLocalHeader = 30;
constexpr std::size_t kCentralHeader = 46;

Status check_name(std::string_view name) {
  if (name.empty()) return fail("ZIP entry name is empty");
  if (name.size() > 0xFFFF) return fail("ZIP entry name is too long: " + std::string(name.substr(0, 64)) + "...");
  return {};
}

}  // namespace

std::size_t PreparedEntry::archive_bytes() const { return kLocalHeader + kCentralHeader + 2 * name.size() + stored.size(); }

Result<PreparedEntry> ZipWriter::prepare(std::string_view name, std::string_view data, WriteMethod method) {
  if (auto named = check_name(name); !named) return fail(named.error());
  if (data.size() > kMax32) return fail("Large file option has not been set");
  PreparedEntry entry;
  entry.name = std::string(name);
  entry.method = method;
  entry.size = data.size();
  entry.crc = std::uint32_t(libdeflate_crc32(0, data.data(), data.size()));
  if (method == WriteMethod::deflate) {
    auto d = deflate(data);
    if (!d) return fail(d.error());
    entry.stored = std::move(*d);
  } else {
    entry.stored = std::string(data);
  }
  return entry;
}

Status ZipWriter::add(std::string_view name, std::string_view data, WriteMethod method) {
  auto entry = prepare(name, data, method);
  if (!entry) return fail(entry.error());
  return add_entry(*entry, false);
}

Status ZipWriter::add(PreparedEntry entry) { return add_entry(entry, false); }

Status ZipWriter::add_folder(std::string_view name) {
  std::string folder(name);
  if (folder.empty() || folder.back() != '/') folder += '/';
  if (auto named = check_name(folder); !named) return named;
  PreparedEntry entry;
  entry.name = std::move(folder);
  entry.method = WriteMethod::stored;
  entry.crc = std::uint32_t(libdeflate_crc32(0, nullptr, 0));
  return add_entry(entry, true);
}

void ZipWriter::reserve(std::size_t bytes) { body_.reserve(bytes); }

Status ZipWriter::add_entry(const PreparedEntry& entry, bool folder) {
  const std::string_view name = entry.name;
  const std::string_view stored = entry.stored;
  if (count_ >= 0xFFFF) return fail("Too many ZIP entries (ZIP64 is not written)");
  const std::uint64_t offset = body_.size();
  if (offset > kMax32 || stored.size() > kMax32 - offset) {
    return fail("ZIP archive too large (ZIP64 is not written)");
  }
  const DosTime when = dos_time(mtime_);
  const std::uint16_t flags = is_ascii(name) ? 0 : kFlagUtf8;

  put32(body_, 0x04034b50);
  put16(body_, kVersionNeeded);
  put16(body_, flags);
  put16(body_, std::uint16_t(entry.method));
  put16(body_, when.time);
  put16(body_, when.date);
  put32(body_, entry.crc);
  put32(body_, std::uint32_t(stored.size()));
  put32(body_, std::uint32_t(entry.size));
  put16(body_, std::uint16_t(name.size()));
  put16(body_, 0);
  body_ += name;
  body_ += stored;

  put32(central_, 0x02014b50);
  put16(central_, kMadeBy);
  put16(central_, kVersionNeeded);
  put16(central_, flags);
  put16(central_, std::uint16_t(entry.method));
  put16(central_, when.time);
  put16(central_, when.date);
  put32(central_, entry.crc);
  put32(central_, std::uint32_t(stored.size()));
  put32(central_, std::uint32_t(entry.size));
  put16(central_, std::uint16_t(name.size()));
  put16(central_, 0);  // extra
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  put32(central_, folder ? kFolderAttributes : kFileAttributes);
  put32(central_, std::uint32_t(offset));
  central_ += name;
  ++count_;
  return {};
}

Result<std::string> ZipWriter::finish() {
  const std::uint64_t cd_offset = body_.size();
  if (cd_offset > kMax32 || central_.size() > kMax32 - cd_offset) {
    return fail("ZIP archive too large (ZIP64 is not written)");
  }
  std::string out = std::move(body_);
  out += central_;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::uint16_t(count_));
  put16(out, std::uint16_t(count_));
  put32(out, std::uint32_t(central_.size()));
  put32(out, std::uint32_t(cd_offset));
  put16(out, 0);
  body_.clear();
  central_.clear();
  count_ = 0;
  return out;
}

}  // namespace lumo::zip
