// ZIP archive reader over a byte buffer held in memory.
//
// Reads the central directory (ZIP64 included), checks each entry's local header against it, and
// unpacks entries stored (0), Deflate (8), bzip2 (12) or Zstandard (93), checking the CRC-32 at the
// end. Encrypted entries are refused, and so are archives whose entries share bytes. Names are
// decoded as UTF-8 when the entry says so (flag bit 11; a name so marked must be valid UTF-8), as
// IBM PC code page 437 otherwise.
//
// Our own reader rather than libarchive: libarchive 3.6.2 fails Zstandard entries whose content is
// an exact multiple of 128 KiB ("Truncated zstd file body").
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::zip {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodZstd = 93;

struct ZipEntry {
  std::string name;        // decoded to UTF-8
  bool is_dir = false;     // name ends in '/'
  bool is_symlink = false; // Unix-made entry whose mode says symbolic link
  bool encrypted = false;  // general-purpose flag bit 0 (or strong encryption, bit 6)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

// Receives unpacked content in order, chunk by chunk; an error stops the unpacking.
using Sink = std::function<Status(std::span<const std::uint8_t>)>;

class ZipArchive {
 public:
  // Reads the central directory and refuses entries whose local headers and data overlap. The
  // archive keeps a view of `bytes`: they must outlive it.
  static Result<ZipArchive> open(std::span<const std::uint8_t> bytes);
  static Result<ZipArchive> open(std::string_view bytes);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // Checks that the entry can be read (not encrypted, a known method, a sound local header that
  // agrees with the directory on name, method and sizes) and gives its compressed bytes.
  Result<std::span<const std::uint8_t>> open_entry(const ZipEntry& entry) const;

  // Streams the entry's uncompressed content into `sink`; fails when the content is damaged, its
  // size differs from the directory's, or its CRC-32 does not match. Everything handed to the sink
  // before a failure stays handed.
  Status extract_to(const ZipEntry& entry, const Sink& sink) const;
  // Writes the content to an open file descriptor.
  Status extract_to(const ZipEntry& entry, int fd) const;
  // The whole content in memory (small entries, tests).
  Result<std::string> read(const ZipEntry& entry) const;

 private:
  explicit ZipArchive(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::span<const std::uint8_t> bytes_;
  std::vector<ZipEntry> entries_;
};

// Decodes IBM PC code page 437 bytes to UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace lumo::zip
