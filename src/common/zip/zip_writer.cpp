/*
 * Builds a ZIP archive in memory. Local headers and entry bytes pile up in body_, the matching
 * central directory records in central_, and finish joins the two and adds the end record. Stored
 * entries go through prepare and add_entry; a Deflate entry from add is compressed straight into
 * body_ behind room left for its local header. check_room runs before each entry's headers are
 * written, so no offset, size or entry count ever needs ZIP64. finish resets body_, central_ and
 * count_, so the writer can build a new archive.
 */
#include "common/zip/zip_writer.hpp"

#include <libdeflate.h>

#include <memory>

namespace lumo::zip {
namespace {

constexpr std::uint16_t kMadeBy = 0x032E;  // Unix, 4.6
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
// The Unix mode sits in the high 16 bits of the external attributes: 0100644 is a regular file,
// rw-r--r--.
constexpr std::uint32_t kFileAttributes = 0100644u << 16;
constexpr std::uint32_t kFolderAttributes = (040755u << 16) | 0x10;  // Unix mode and the MS-DOS folder bit
// The largest value a 32-bit header field holds; anything larger would need ZIP64.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr int kDeflateLevel = 6;

// ZIP fields are little-endian: put16(s, 0x032E) appends 0x2E, then 0x03.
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

// Packs hour, minute and seconds/2 into time, and year-1980, month and day into date. For example,
// 13:45:31 gives (13<<11)|(45<<5)|15 = 28079.
DosTime dos_time(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  const bool broken_down = gmtime_s(&tm, &t) == 0;
#else
  const bool broken_down = gmtime_r(&t, &tm) != nullptr;
#endif
  // tm_year counts from 1900, so below 80 is before 1980. The fallback date (1<<5)|1 is year
  // offset 0, month 1, day 1.
  if (!broken_down || tm.tm_year < 80) return {0, (1u << 5) | 1u};  // 1980-01-01 00:00
  // The year field has 7 bits, so at most 127 years past 1980, which is tm_year 207.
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

using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

Compressor compressor() { return Compressor(libdeflate_alloc_compressor(kDeflateLevel)); }

constexpr const char* kNoCompressor = "Cannot allocate memory for Deflate compression";
constexpr const char* kDeflateFailed = "Deflate compression failed";

// The compressor returns the number of bytes it wrote, or 0 on failure. That count becomes the
// string's length, so 0 leaves it empty and is reported as failure.
Result<std::string> deflate(std::string_view data) {
  const Compressor c = compressor();
  if (!c) return fail(kNoCompressor);
  std::string out;
  // Written in place: no zero fill of a buffer that the compressor overwrites.
  out.resize_and_overwrite(libdeflate_deflate_compress_bound(c.get(), data.size()), [&](char* p, std::size_t n) {
    return libdeflate_deflate_compress(c.get(), data.data(), data.size(), p, n);
  });
  if (out.empty()) return fail(kDeflateFailed);
  return out;
}

// The fixed parts before the name. No extra field or comment is ever written, so these plus the
// name are the whole header.
constexpr std::size_t kLocalHeader = 30;
constexpr std::size_t kCentralHeader = 46;

Status check_name(std::string_view name) {
  if (name.empty()) return fail("ZIP entry name is empty");
  // The name length is a 16-bit field. The error shows only the first 64 bytes of the name.
  if (name.size() > 0xFFFF) return fail("ZIP entry name is too long: " + std::string(name.substr(0, 64)) + "...");
  return {};
}

}  // namespace

// The name is written twice, once in each header. For example, "a.txt" with 100 stored bytes takes
// 30+46+10+100 = 186.
std::size_t PreparedEntry::archive_bytes() const { return kLocalHeader + kCentralHeader + 2 * name.size() + stored.size(); }

std::size_t ZipWriter::archive_bound(std::string_view name, std::uint64_t data_bytes) {
  return kLocalHeader + kCentralHeader + 2 * name.size() +
         libdeflate_deflate_compress_bound(nullptr, static_cast<std::size_t>(data_bytes));
}

Result<PreparedEntry> ZipWriter::prepare(std::string_view name, std::string_view data, WriteMethod method) {
  if (auto named = check_name(name); !named) return fail(named.error());
  if (data.size() > kMax32) return fail("Large file option has not been set");
  PreparedEntry entry;
  entry.name = std::string(name);
  entry.method = method;
  entry.size = data.size();
  // The CRC is taken over the uncompressed bytes, as the reader checks it after unpacking.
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
  if (method != WriteMethod::deflate) {
    auto entry = prepare(name, data, method);
    if (!entry) return fail(entry.error());
    return add_entry(*entry, false);
  }
  if (auto named = check_name(name); !named) return named;
  if (data.size() > kMax32) return fail("Large file option has not been set");
  const Compressor c = compressor();
  if (!c) return fail(kNoCompressor);

  // The compressed bytes go straight into the archive behind the room for their local header,
  // which is written once their CRC and size are known.
  const std::size_t offset = body_.size();
  // Where the compressed bytes begin: past the fixed local header and the name, which are filled
  // in later.
  const std::size_t start = offset + kLocalHeader + name.size();
  const std::size_t bound = libdeflate_deflate_compress_bound(c.get(), data.size());
  std::size_t stored = 0;
  // The returned length becomes body_'s size. For example, offset 1000 and a 5-byte name give
  // start 1035; 200 compressed bytes make body_ 1235 long. On failure it returns offset, leaving
  // body_ as it was.
  body_.resize_and_overwrite(start + bound, [&](char* p, std::size_t) {
    stored = libdeflate_deflate_compress(c.get(), data.data(), data.size(), p + start, bound);
    return stored == 0 ? offset : start + stored;
  });
  if (stored == 0) return fail(kDeflateFailed);
  PreparedEntry fields;
  fields.name = std::string(name);
  fields.method = method;
  fields.size = data.size();
  fields.crc = std::uint32_t(libdeflate_crc32(0, data.data(), data.size()));
  // This can only be checked now, once the stored size is known. On failure the compressed bytes
  // and the header room are cut off again.
  if (auto room = check_room(offset, stored); !room) {
    body_.resize(offset);
    return room;
  }
  std::string header;
  put_local_header(header, fields, stored);
  // The header is exactly kLocalHeader + name.size() bytes long, so it fills the reserved room
  // exactly.
  body_.replace(offset, header.size(), header);
  put_central_record(fields, stored, offset, false);
  return {};
}

Status ZipWriter::add(PreparedEntry entry) { return add_entry(entry, false); }

Status ZipWriter::add_folder(std::string_view name) {
  std::string folder(name);
  if (folder.empty() || folder.back() != '/') folder += '/';
  if (auto named = check_name(folder); !named) return named;
  PreparedEntry entry;
  entry.name = std::move(folder);
  entry.method = WriteMethod::stored;
  // A folder has no content: the CRC of zero bytes, with sizes 0.
  entry.crc = std::uint32_t(libdeflate_crc32(0, nullptr, 0));
  return add_entry(entry, true);
}

void ZipWriter::reserve(std::size_t bytes) { body_.reserve(bytes); }

Status ZipWriter::check_room(std::uint64_t offset, std::uint64_t stored) const {
  // Refused once count_ reaches 0xFFFF, so the count always fits the 16-bit entry fields of the
  // end record.
  if (count_ >= 0xFFFF) return fail("Too many ZIP entries (ZIP64 is not written)");
  // Written as a subtraction so that offset + stored cannot overflow.
  if (offset > kMax32 || stored > kMax32 - offset) return fail("ZIP archive too large (ZIP64 is not written)");
  return {};
}

void ZipWriter::put_local_header(std::string& out, const PreparedEntry& entry, std::uint64_t stored) const {
  const DosTime when = dos_time(mtime_);
  put32(out, 0x04034b50);
  put16(out, kVersionNeeded);
  put16(out, is_ascii(entry.name) ? 0 : kFlagUtf8);
  put16(out, std::uint16_t(entry.method));
  put16(out, when.time);
  put16(out, when.date);
  put32(out, entry.crc);
  // check_room has already kept stored within 32 bits, and prepare and add kept size within 32
  // bits.
  put32(out, std::uint32_t(stored));
  put32(out, std::uint32_t(entry.size));
  put16(out, std::uint16_t(entry.name.size()));
  put16(out, 0);
  out += entry.name;
}

void ZipWriter::put_central_record(const PreparedEntry& entry, std::uint64_t stored, std::uint64_t offset, bool folder) {
  const DosTime when = dos_time(mtime_);
  put32(central_, 0x02014b50);
  put16(central_, kMadeBy);
  put16(central_, kVersionNeeded);
  put16(central_, is_ascii(entry.name) ? 0 : kFlagUtf8);
  put16(central_, std::uint16_t(entry.method));
  put16(central_, when.time);
  put16(central_, when.date);
  put32(central_, entry.crc);
  put32(central_, std::uint32_t(stored));
  put32(central_, std::uint32_t(entry.size));
  put16(central_, std::uint16_t(entry.name.size()));
  put16(central_, 0);  // extra
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  put32(central_, folder ? kFolderAttributes : kFileAttributes);
  put32(central_, std::uint32_t(offset));
  central_ += entry.name;
  ++count_;
}

Status ZipWriter::add_entry(const PreparedEntry& entry, bool folder) {
  // The local header's offset, taken before writing, is what the central record points back to.
  const std::uint64_t offset = body_.size();
  if (auto room = check_room(offset, entry.stored.size()); !room) return room;
  put_local_header(body_, entry, entry.stored.size());
  body_ += entry.stored;
  put_central_record(entry, entry.stored.size(), offset, folder);
  return {};
}

Result<std::string> ZipWriter::finish() {
  const std::uint64_t cd_offset = body_.size();
  // The end record holds the directory's offset and size in 32 bits each.
  if (cd_offset > kMax32 || central_.size() > kMax32 - cd_offset) {
    return fail("ZIP archive too large (ZIP64 is not written)");
  }
  std::string out = std::move(body_);
  out += central_;
  // The end of central directory record is 22 bytes: disk numbers 0, the entry count twice (this
  // disk and total), the directory size and offset, and comment length 0.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::uint16_t(count_));
  put16(out, std::uint16_t(count_));
  put32(out, std::uint32_t(central_.size()));
  put32(out, std::uint32_t(cd_offset));
  put16(out, 0);
  // body_ was moved from; clearing it puts it in a known empty state.
  body_.clear();
  central_.clear();
  count_ = 0;
  return out;
}

}  // namespace lumo::zip
