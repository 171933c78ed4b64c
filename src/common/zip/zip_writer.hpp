// A small ZIP writer: stored and Deflate entries into an archive in memory.
//
// Header fields are fixed so that output is reproducible and readable everywhere: made by Unix
// (0x032E), version needed 2.0, external attributes 0100644 (files) or 040755 (folders), DOS time
// in UTC, flag bit 11 only for names that are not plain ASCII, no extra fields, no data
// descriptors. Anything that would need ZIP64 is refused.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace lumo::zip {

enum class WriteMethod : std::uint16_t { stored = 0, deflate = 8 };

// A file entry whose bytes are already compressed and checked, ready to be added.
struct PreparedEntry {
  std::string name;
  WriteMethod method = WriteMethod::deflate;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // of the bytes before compression
  std::string stored;      // the bytes as they go into the archive

  // The bytes this entry takes in the archive, headers included.
  std::size_t archive_bytes() const;
};

class ZipWriter {
 public:
  // `mtime`: seconds since 1970 UTC, written as a DOS time stamp; a time outside the years 1980
  // to 2107 is written as 1980-01-01 00:00:00.
  explicit ZipWriter(std::time_t mtime = std::time(nullptr)) : mtime_(mtime) {}

  // Adds a file entry. `name` is UTF-8, with "/" between folders. Deflate output goes straight
  // into the archive, with no copy of the compressed bytes beside it.
  Status add(std::string_view name, std::string_view data, WriteMethod method = WriteMethod::deflate);
  // Adds a folder entry; a "/" is appended when missing.
  Status add_folder(std::string_view name);

  // Compresses a file entry apart from any writer, so that several can be compressed at once on
  // different threads; `add(PreparedEntry)` then adds them in order. Same checks and texts as `add`.
  static Result<PreparedEntry> prepare(std::string_view name, std::string_view data,
                                       WriteMethod method = WriteMethod::deflate);
  Status add(PreparedEntry entry);

  // Makes room for `bytes` of archive in all (see PreparedEntry::archive_bytes; the end record
  // takes 22), so that neither the entries nor `finish` move the archive in memory.
  void reserve(std::size_t bytes);
  // The most bytes that a Deflate entry of `data_bytes` can take in the archive, headers included.
  static std::size_t archive_bound(std::string_view name, std::uint64_t data_bytes);

  // The finished archive. The writer is left empty.
  Result<std::string> finish();

 private:
  Status add_entry(const PreparedEntry& entry, bool folder);
  // Whether one more entry of `stored` bytes, its local header at `offset`, fits without ZIP64.
  Status check_room(std::uint64_t offset, std::uint64_t stored) const;
  void put_local_header(std::string& out, const PreparedEntry& entry, std::uint64_t stored) const;
  void put_central_record(const PreparedEntry& entry, std::uint64_t stored, std::uint64_t offset, bool folder);

  std::time_t mtime_;
  std::string body_;
  std::string central_;
  std::uint64_t count_ = 0;
};

}  // namespace lumo::zip
