/*
 * Reads ZIP archives given as a byte span and extracts entries into a caller's sink. open locates
 * the end of central directory record, follows the ZIP64 locator when a field is saturated, parses
 * every directory record into a ZipEntry, and refuses archives whose entries share bytes.
 * open_entry cross-checks an entry's local header against its directory record and returns the
 * compressed bytes. extract_to chooses a decoder by method and routes all output through
 * CheckedSink, which caps the length and checks size and CRC-32 at the end. The file-descriptor
 * overload and read only supply different sinks.
 */
#include "common/zip/zip.hpp"

#include <bzlib.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace lumo::zip {
namespace {

// Record signatures, compared with le32 of a record's first four bytes.
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
// Sizes of the fixed parts of each record, before its variable-length name, extra and comment
// fields.
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The largest 16-bit comment length; it bounds how far back open searches for the end record.
constexpr std::size_t kMaxComment = 0xFFFF;

// Bits of the general-purpose flag word. Without the UTF-8 bit, names are read as CP437.
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kMethodAes = 99;
// Host byte of "version made by"; symlink detection applies only to entries made on this host.
constexpr std::uint8_t kHostUnix = 3;

// Deflate entries up to this size are inflated in one call (libdeflate, much faster than zlib);
// larger ones stream through zlib so that a big entry is never held whole in memory.
constexpr std::uint64_t kWholeBufferLimit = 32u << 20;
// Chunk size for stored copies and for the zlib and bzip2 output buffers.
constexpr std::size_t kChunk = 256u << 10;

// Little-endian reads with no alignment requirement; callers must ensure the bytes lie inside the
// buffer.
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32); }

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Names methods that are recognised but not decoded; the result appears only in the
// unsupported-method message.
std::string method_label(std::uint16_t method) {
  switch (method) {
    case 1: return "shrink";
    case 2: case 3: case 4: case 5: return "reduce";
    case 6: return "implode";
    case 9: return "deflate64";
    case 14: return "lzma";
    case 95: return "xz";
    case 96: return "jpeg";
    case 97: return "wavpack";
    case 98: return "ppmd";
    case kMethodAes: return "aes";
    default: return "unknown";
  }
}

std::string damaged(const ZipEntry& e, std::string_view what) {
  return "Damaged ZIP entry " + e.name + ": " + std::string(what);
}

// Appends one code point as UTF-8.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    const std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) n = 1;
    else if (b >= 0xE0 && b <= 0xEF) n = 2, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) n = 3, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    else return false;
    // The lead needs n following bytes: an E2 lead with only two bytes left gives end - p == 2,
    // which is not more than n, so the name is rejected.
    if (std::size_t(end - p) <= n || p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k <= n; ++k) {
      // After the range-checked second byte, further bytes only need the continuation pattern.
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += n + 1;
  }
  return true;
}

// Indexed by byte minus 0x80; bytes below 0x80 are kept as they are.
constexpr char16_t kCp437High[128] = {
    0xc7,   0xfc,   0xe9,   0xe2,   0xe4,   0xe0,   0xe5,   0xe7,   0xea,   0xeb,   0xe8,   0xef,   0xee,
    0xec,   0xc4,   0xc5,   0xc9,   0xe6,   0xc6,   0xf4,   0xf6,   0xf2,   0xfb,   0xf9,   0xff,   0xd6,
    0xdc,   0xa2,   0xa3,   0xa5,   0x20a7, 0x192,  0xe1,   0xed,   0xf3,   0xfa,   0xf1,   0xd1,   0xaa,
    0xba,   0xbf,   0x2310, 0xac,   0xbd,   0xbc,   0xa1,   0xab,   0xbb,   0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x3b1,  0xdf,   0x393,  0x3c0,  0x3a3,  0x3c3,  0xb5,   0x3c4,
    0x3a6,  0x398,  0x3a9,  0x3b4,  0x221e, 0x3c6,  0x3b5,  0x2229, 0x2261, 0xb1,   0x2265, 0x2264, 0x2320,
    0x2321, 0xf7,   0x2248, 0xb0,   0x2219, 0xb7,   0x221a, 0x207f, 0xb2,   0x25a0, 0xa0,
};

// Counts the content on its way to the sink, keeps its CRC-32 and stops it at the declared size,
// so that a lying header cannot make us write without bound.
class CheckedSink {
 public:
  // Holds references only, so the entry and the sink must outlive this object.
  CheckedSink(const ZipEntry& entry, const Sink& sink) : entry_(entry), sink_(sink) {}

  Status put(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return {};
    // Comparing against the remaining room avoids overflowing total_ + n. Since total_ never
    // exceeds the declared size, the subtraction cannot wrap. With 100 declared, 90 written and n
    // = 20, none of the 20 bytes reach the sink.
    if (n > entry_.uncompressed_size - total_) {
      return fail(damaged(entry_, "content is longer than the declared " + std::to_string(entry_.uncompressed_size) +
                                      " bytes"));
    }
    total_ += n;
    // The CRC is chained across chunks, starting from 0.
    crc_ = std::uint32_t(libdeflate_crc32(crc_, data, n));
    return sink_(std::span<const std::uint8_t>(data, n));
  }

  Status finish() const {
    // Output shorter than declared is caught only here. Both checks run after the decoder has
    // reported the end of its data.
    if (total_ != entry_.uncompressed_size) {
      return fail(damaged(entry_, "content is " + std::to_string(total_) + " bytes, should be " +
                                      std::to_string(entry_.uncompressed_size)));
    }
    if (crc_ != entry_.crc32) {
      return fail("ZIP bad CRC in entry " + entry_.name + ": " + hex32(crc_) + " should be " + hex32(entry_.crc32));
    }
    return {};
  }

 private:
  const ZipEntry& entry_;
  const Sink& sink_;
  std::uint64_t total_ = 0;
  std::uint32_t crc_ = 0;
};

Status copy_stored(const ZipEntry& e, std::span<const std::uint8_t> in, CheckedSink& out) {
  // A stored entry's compressed and uncompressed sizes must agree. The content is then fed to the
  // sink in pieces of at most kChunk.
  if (in.size() != e.uncompressed_size) {
    return fail(damaged(e, "stored size " + std::to_string(in.size()) + " differs from its content size " +
                               std::to_string(e.uncompressed_size)));
  }
  for (std::size_t pos = 0; pos < in.size(); pos += kChunk) {
    if (auto st = out.put(in.data() + pos, std::min(kChunk, in.size() - pos)); !st) return st;
  }
  return {};
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

Status inflate_whole(const ZipEntry& e, std::span<const std::uint8_t> in, CheckedSink& out) {
  // One decompressor per thread, reused across calls and freed at thread exit.
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) return fail("Cannot allocate memory for Deflate decompression");
  // With a declared size of 0 the vector may have no storage, so a one-byte dummy gives libdeflate
  // a pointer with capacity 0.
  std::uint8_t none = 0;
  std::vector<std::uint8_t> buf(e.uncompressed_size);
  std::uint8_t* dst = buf.empty() ? &none : buf.data();
  std::size_t in_used = 0;
  std::size_t produced = 0;
  // Passing produced lets the output end short of the buffer; a short result succeeds here and is
  // rejected by finish. Running out of space means the data expands past the declared size.
  switch (libdeflate_deflate_decompress_ex(decompressor.get(), in.data(), in.size(), dst, buf.size(), &in_used,
                                           &produced)) {
    case LIBDEFLATE_SUCCESS: break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return fail(damaged(e, "content is longer than the declared " + std::to_string(e.uncompressed_size) + " bytes"));
    default: return fail(damaged(e, "invalid or truncated Deflate data"));
  }
  return out.put(buf.data(), produced);
}

Status inflate_stream(const ZipEntry& e, std::span<const std::uint8_t> in, CheckedSink& out) {
  z_stream z{};
  // Negative window bits select raw Deflate with no zlib header, which is how ZIP stores it.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("Cannot initialize Deflate decompression");
  // inflateEnd runs on every return path.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t pos = 0;
  for (;;) {
    // avail_in is 32-bit: feed big inputs in slices.
    if (z.avail_in == 0 && pos < in.size()) {
      // Input is fed in slices of at most 1 GiB.
      const std::size_t n = std::min<std::size_t>(in.size() - pos, 1u << 30);
      z.next_in = const_cast<Bytef*>(in.data() + pos);
      z.avail_in = uInt(n);
      pos += n;
    }
    z.next_out = buf.data();
    z.avail_out = uInt(buf.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Each call's output goes to the sink before rc is examined, so an overlong stream fails as
    // too long even when its data would fail later.
    if (auto st = out.put(buf.data(), buf.size() - z.avail_out); !st) return st;
    if (rc == Z_STREAM_END) return {};
    // Z_BUF_ERROR means no progress was possible. With every input byte already handed over, the
    // stream ended without its final block. Otherwise the loop feeds more input or output room.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && pos == in.size()) return fail(damaged(e, "truncated Deflate data"));
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // z.msg may be null, hence the fallback text.
      return fail(damaged(e, std::string("invalid Deflate data (") + (z.msg ? z.msg : "error") + ")"));
    }
  }
}

std::string bzip2_error(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR_MAGIC: return "not bzip2 data";
    case BZ_MEM_ERROR: return "out of memory";
    default: return "invalid bzip2 data";
  }
}

Status bunzip(const ZipEntry& e, std::span<const std::uint8_t> in, CheckedSink& out) {
  bz_stream bz{};
  // Verbosity 0, and 0 for the small-memory option, so the normal algorithm is used.
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return fail("Cannot initialize bzip2 decompression");
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&bz, BZ2_bzDecompressEnd);
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t pos = 0;
  for (;;) {
    if (bz.avail_in == 0 && pos < in.size()) {
      const std::size_t n = std::min<std::size_t>(in.size() - pos, 1u << 30);
      bz.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data() + pos));
      bz.avail_in = unsigned(n);
      pos += n;
    }
    bz.next_out = reinterpret_cast<char*>(buf.data());
    bz.avail_out = unsigned(buf.size());
    const int rc = BZ2_bzDecompress(&bz);
    const std::size_t produced = buf.size() - bz.avail_out;
    if (auto st = out.put(buf.data(), produced); !st) return st;
    if (rc == BZ_STREAM_END) return {};
    if (rc != BZ_OK) return fail(damaged(e, bzip2_error(rc)));
    // BZ_OK with all input given and room left in the output means the decoder wants input that
    // will never come. A full buffer may only mean more output is pending, so the loop continues.
    if (bz.avail_in == 0 && pos == in.size() && produced < buf.size()) {
      return fail(damaged(e, "truncated bzip2 data"));
    }
  }
}

Status unzstd(const ZipEntry& e, std::span<const std::uint8_t> in, CheckedSink& out) {
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return fail("Cannot initialize Zstandard decompression");
  // ZSTD_DStreamOutSize is the library's recommended output buffer size.
  std::vector<std::uint8_t> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(ds.get(), &output, &input);
    if (ZSTD_isError(rc)) return fail(damaged(e, std::string("Zstandard data: ") + ZSTD_getErrorName(rc)));
    if (auto st = out.put(buf.data(), output.pos); !st) return st;
    // 0 means a frame ended and was flushed whole. Otherwise a full output buffer may hide more
    // content even when all input is consumed (content of exactly n buffers ends there), so only a
    // call that had room left and still wants input means the data ends early. Calling again after
    // the last frame would start a new, empty one, so the order of these checks matters.
    if (rc == 0 && input.pos == input.size) return {};
    if (output.pos == output.size) continue;
    if (input.pos == input.size) return fail(damaged(e, "truncated Zstandard data"));
  }
}

// The fields of a local file header that are checked against the central directory.
struct LocalHeader {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::optional<std::uint64_t> compressed_size;    // absent when saturated without a ZIP64 field
  std::optional<std::uint64_t> uncompressed_size;
  std::string_view name;
  std::uint64_t data_offset = 0;  // may lie past the end of the archive
};

// Reads the local header at `off`; nothing when it is not there.
std::optional<LocalHeader> read_local_header(std::span<const std::uint8_t> bytes, std::uint64_t off) {
  const std::uint8_t* base = bytes.data();
  const std::size_t size = bytes.size();
  // off is checked against size before subtracting, so size - off cannot wrap.
  if (off > size || size - off < kLocalSize || le32(base + off) != kLocalSig) return std::nullopt;
  const std::uint8_t* l = base + off;
  LocalHeader h;
  h.flags = le16(l + 6);
  h.method = le16(l + 8);
  const std::uint32_t compressed = le32(l + 18);
  const std::uint32_t uncompressed = le32(l + 22);
  const std::size_t name_len = le16(l + 26);
  const std::size_t extra_len = le16(l + 28);
  // Computed without bounds; open_entry rejects an offset past the end.
  h.data_offset = off + kLocalSize + name_len + extra_len;
  const std::size_t have = size - off - kLocalSize;
  // The name is clipped to the bytes actually present, so the view never leaves the buffer.
  h.name = std::string_view(reinterpret_cast<const char*>(l + kLocalSize), std::min(name_len, have));
  if (compressed != 0xFFFFFFFF) h.compressed_size = compressed;
  if (uncompressed != 0xFFFFFFFF) h.uncompressed_size = uncompressed;
  // Neither size is saturated, so there is no need to read the ZIP64 field.
  if (h.compressed_size && h.uncompressed_size) return h;
  // The local ZIP64 field holds both sizes, uncompressed first.
  if (have < name_len + extra_len) return h;
  const std::uint8_t* x = l + kLocalSize + name_len;
  const std::uint8_t* x_end = x + extra_len;
  // Each extra record is a 2-byte id, a 2-byte length and its data. The walk stops at the first
  // record that runs past the field.
  while (x_end - x >= 4) {
    const std::size_t len = le16(x + 2);
    if (std::size_t(x_end - x - 4) < len) break;
    // The local ZIP64 field carries both sizes, so one shorter than 16 bytes leaves the saturated
    // sizes absent.
    if (le16(x) == 0x0001 && len >= 16) {
      h.uncompressed_size = le64(x + 4);
      h.compressed_size = le64(x + 12);
      break;
    }
    x += 4 + len;
  }
  return h;
}

// Refuses two entries whose local headers and data share bytes: a small archive could otherwise
// make many directory records unpack the same large data over and over.
Status check_no_overlap(std::span<const std::uint8_t> bytes, const std::vector<ZipEntry>& entries) {
  // A span runs from an entry's local header to the end of its compressed data. index keeps the
  // sort deterministic and lets names be reported in directory order.
  struct Span {
    std::uint64_t begin, end;
    std::size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  const std::uint64_t size = bytes.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto h = read_local_header(bytes, e.local_header_offset);
    if (!h) continue;  // reported when the entry is opened
    const std::uint64_t data = std::min(h->data_offset, size);
    // Both ends are clamped to the archive to avoid overflow: with size 1000, data at 900 and
    // compressed_size 500, the span ends at 1000.
    spans.push_back({e.local_header_offset, e.compressed_size > size - data ? size : data + e.compressed_size, i});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
  });
  const Span* reach = nullptr;  // of the spans so far, the one that ends last
  for (const auto& s : spans) {
    // Spans are sorted by start, so any overlap shows as a start before the furthest end seen so
    // far. With A [0,100) and B [50,80), B starts at 50, below 100, and the archive fails.
    if (reach && s.begin < reach->end) {
      const auto [first, second] = std::minmax(reach->index, s.index);
      return fail("Damaged ZIP archive: entry " + entries[second].name + " overlaps entry " + entries[first].name +
                  " (possible zip bomb)");
    }
    if (!reach || s.end > reach->end) reach = &s;
  }
  return {};
}

}  // namespace

std::string cp437_to_utf8(std::string_view bytes) {
  // Each high byte becomes two or three UTF-8 bytes, so the reserve is only a lower bound.
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      put_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  return open(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<ZipArchive> ZipArchive::open(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* base = bytes.data();
  const std::size_t size = bytes.size();
  // Anything shorter cannot hold the 22-byte end record.
  if (size < kEocdSize) return fail("Not a ZIP archive: too short for an end of central directory record");

  // The end record sits at the very end, before a comment of at most 64 KiB.
  std::size_t eocd = std::string::npos;
  // The record can start at most 65535 comment bytes before the last 22. For a 100-byte archive,
  // lowest is 0 and candidates run from offset 78 down to 0.
  const std::size_t lowest = size - kEocdSize > kMaxComment ? size - kEocdSize - kMaxComment : 0;
  // Starting one past the top and decrementing in the test lets the scan include lowest, even when
  // it is 0, without unsigned wrap.
  for (std::size_t p = size - kEocdSize + 1; p-- > lowest;) {
    // The search runs backwards from the end, and a candidate is accepted only if its declared
    // comment fits in the remaining bytes.
    if (le32(base + p) == kEocdSig && p + kEocdSize + le16(base + p + 20) <= size) {
      eocd = p;
      break;
    }
  }
  if (eocd == std::string::npos) return fail("Not a ZIP archive: end of central directory record not found");

  const std::uint8_t* r = base + eocd;
  std::uint64_t disk = le16(r + 4);
  std::uint64_t cd_disk = le16(r + 6);
  std::uint64_t count_on_disk = le16(r + 8);
  std::uint64_t count = le16(r + 10);
  std::uint64_t cd_size = le32(r + 12);
  std::uint64_t cd_offset = le32(r + 16);

  // A saturated field means the real values are in the ZIP64 end record. Its locator sits 20 bytes
  // before the end record, with the record's offset at +8.
  if (count == 0xFFFF || count_on_disk == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    if (eocd < 20 || le32(base + eocd - 20) != kZip64LocatorSig) {
      return fail("Damaged ZIP archive: ZIP64 end of central directory locator not found");
    }
    const std::uint64_t z64 = le64(base + eocd - 20 + 8);
    // 56 bytes reach through the central directory offset at +48 plus its 8 bytes.
    if (z64 > size || size - z64 < 56 || le32(base + z64) != kZip64EocdSig) {
      return fail("Damaged ZIP archive: bad ZIP64 end of central directory record");
    }
    const std::uint8_t* z = base + z64;
    disk = le32(z + 16);
    cd_disk = le32(z + 20);
    count_on_disk = le64(z + 24);
    count = le64(z + 32);
    cd_size = le64(z + 40);
    cd_offset = le64(z + 48);
  }
  // Only single-disk archives are accepted: both disk numbers must be 0 and the two counts equal.
  if (disk != 0 || cd_disk != 0 || count_on_disk != count) {
    return fail("Multi-volume ZIP archives are not supported");
  }
  // Ordered so that cd_offset + cd_size is never computed and cannot overflow.
  if (cd_offset > size || cd_size > size - cd_offset) {
    return fail("Damaged ZIP archive: central directory lies outside the archive");
  }
  // Each record takes at least 46 bytes: a count beyond that is a lie, not a reason to reserve memory.
  if (count > cd_size / kCentralSize) return fail("Damaged ZIP archive: central directory is too short");

  ZipArchive archive(bytes);
  archive.entries_.reserve(count);
  std::size_t p = cd_offset;
  const std::size_t cd_end = cd_offset + cd_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The record length checks keep p at or below cd_end, so cd_end - p cannot wrap.
    if (cd_end - p < kCentralSize || le32(base + p) != kCentralSig) {
      return fail("Damaged ZIP archive: bad central directory record " + std::to_string(i));
    }
    const std::uint8_t* c = base + p;
    const std::size_t name_len = le16(c + 28);
    const std::size_t extra_len = le16(c + 30);
    const std::size_t comment_len = le16(c + 32);
    if (cd_end - p - kCentralSize < name_len + extra_len + comment_len) {
      return fail("Damaged ZIP archive: central directory record " + std::to_string(i) + " runs past its end");
    }
    ZipEntry e;
    // The high byte of "version made by" is the host system.
    const std::uint8_t host = std::uint8_t(le16(c + 4) >> 8);
    e.flags = le16(c + 8);
    e.method = le16(c + 10);
    e.crc32 = le32(c + 16);
    e.compressed_size = le32(c + 20);
    e.uncompressed_size = le32(c + 24);
    std::uint64_t start_disk = le16(c + 34);
    const std::uint32_t external = le32(c + 38);
    e.local_header_offset = le32(c + 42);

    const std::string_view raw_name(reinterpret_cast<const char*>(c + kCentralSize), name_len);
    if ((e.flags & kFlagUtf8) && !is_valid_utf8(raw_name)) {
      return fail("Damaged ZIP archive: name of entry " + std::to_string(i) +
                  " is marked as UTF-8 but is not valid UTF-8");
    }
    e.name = (e.flags & kFlagUtf8) ? std::string(raw_name) : cp437_to_utf8(raw_name);
    e.is_dir = !e.name.empty() && e.name.back() == '/';
    e.encrypted = (e.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || e.method == kMethodAes;
    // On a Unix host, the high 16 bits of the external attributes hold the file mode. A file type
    // of 0120000 marks a symbolic link.
    e.is_symlink = host == kHostUnix && ((external >> 16) & 0170000) == 0120000;

    // ZIP64 extended information: only the fields whose 32-bit value is saturated, in this order.
    const std::uint8_t* x = c + kCentralSize + name_len;
    const std::uint8_t* x_end = x + extra_len;
    while (x_end - x >= 4) {
      const std::uint16_t id = le16(x);
      const std::size_t len = le16(x + 2);
      if (std::size_t(x_end - x - 4) < len) break;
      if (id == 0x0001) {
        const std::uint8_t* f = x + 4;
        const std::uint8_t* f_end = f + len;
        // take consumes the next 8 bytes of the field and fails if fewer remain.
        auto take = [&](std::uint64_t& field) {
          if (f_end - f < 8) return false;
          field = le64(f);
          f += 8;
          return true;
        };
        bool ok = true;
        if (e.uncompressed_size == 0xFFFFFFFF) ok = ok && take(e.uncompressed_size);
        if (e.compressed_size == 0xFFFFFFFF) ok = ok && take(e.compressed_size);
        if (e.local_header_offset == 0xFFFFFFFF) ok = ok && take(e.local_header_offset);
        // The 4-byte start disk follows the 8-byte fields. If it is saturated but not present, it
        // stays 0xFFFF and the archive is refused as multi-volume.
        if (ok && start_disk == 0xFFFF && f_end - f >= 4) start_disk = le32(f);
        if (!ok) return fail("Damaged ZIP archive: short ZIP64 extra field in entry " + e.name);
      }
      // Other extra records are skipped. A record running past the field ends the walk without
      // error.
      x += 4 + len;
    }
    if (start_disk != 0) return fail("Multi-volume ZIP archives are not supported");
    archive.entries_.push_back(std::move(e));
    p += kCentralSize + name_len + extra_len + comment_len;
  }
  // The overlap check runs only once every directory record has parsed.
  if (auto st = check_no_overlap(bytes, archive.entries_); !st) return fail(st.error());
  return archive;
}

Result<std::span<const std::uint8_t>> ZipArchive::open_entry(const ZipEntry& e) const {
  // Encryption is rejected from the directory flags here and again from the local flags below.
  if (e.encrypted) return fail("Encrypted ZIP entry is not supported: " + e.name);
  switch (e.method) {
    case kMethodStored: case kMethodDeflate: case kMethodBzip2: case kMethodZstd: break;
    default:
      return fail("Unsupported ZIP compression method " + std::to_string(e.method) + " (" + method_label(e.method) +
                  ") in entry " + e.name);
  }
  const auto local = read_local_header(bytes_, e.local_header_offset);
  if (!local) return fail(damaged(e, "bad local file header"));
  if (local->flags & (kFlagEncrypted | kFlagStrongEncryption)) {
    return fail("Encrypted ZIP entry is not supported: " + e.name);
  }
  // The local header must describe the same entry as the directory. With a data descriptor
  // (flag bit 3) the sizes may be left 0 here and follow the data instead.
  const bool same_name = (e.flags & kFlagUtf8) ? local->name == e.name : cp437_to_utf8(local->name) == e.name;
  if (!same_name) return fail(damaged(e, "local header names another entry"));
  if (local->method != e.method) {
    return fail(damaged(e, "local header says compression method " + std::to_string(local->method) +
                               ", the central directory " + std::to_string(e.method)));
  }
  const bool descriptor = (local->flags & kFlagDataDescriptor) != 0;
  // An absent local size (saturated with no ZIP64 field) is not compared. With a data descriptor,
  // a local 0 is accepted, so local 0 against a central 5000 passes.
  auto size_differs = [descriptor](const std::optional<std::uint64_t>& local_size, std::uint64_t central) {
    return local_size && *local_size != central && !(descriptor && *local_size == 0);
  };
  if (size_differs(local->compressed_size, e.compressed_size) ||
      size_differs(local->uncompressed_size, e.uncompressed_size)) {
    return fail(damaged(e, "local header sizes differ from the central directory"));
  }
  const std::size_t size = bytes_.size();
  const std::uint64_t data = local->data_offset;
  // Ordered so that data + compressed_size is never computed and cannot overflow.
  if (data > size || e.compressed_size > size - data) return fail(damaged(e, "data runs past the end of the archive"));
  return bytes_.subspan(data, e.compressed_size);
}

Status ZipArchive::extract_to(const ZipEntry& e, const Sink& sink) const {
  auto in = open_entry(e);
  if (!in) return fail(in.error());
  CheckedSink out(e, sink);
  Status st;
  // Only the methods open_entry accepts reach this switch. A decoder error is returned before
  // finish runs.
  switch (e.method) {
    case kMethodStored: st = copy_stored(e, *in, out); break;
    case kMethodDeflate:
      // The choice depends on the declared size. CheckedSink rejects output beyond it, so the
      // one-call buffer stays within 32 MiB.
      st = e.uncompressed_size <= kWholeBufferLimit ? inflate_whole(e, *in, out) : inflate_stream(e, *in, out);
      break;
    case kMethodBzip2: st = bunzip(e, *in, out); break;
    case kMethodZstd: st = unzstd(e, *in, out); break;
  }
  if (!st) return st;
  return out.finish();
}

Status ZipArchive::extract_to(const ZipEntry& e, int fd) const {
  return extract_to(e, [fd](std::span<const std::uint8_t> chunk) -> Status {
    // Partial writes are resumed and EINTR retried. The descriptor is left open.
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      chunk = chunk.subspan(std::size_t(n));
    }
    return {};
  });
}

Result<std::string> ZipArchive::read(const ZipEntry& e) const {
  std::string out;
  // The string can grow only to the declared size, because CheckedSink rejects anything longer.
  auto st = extract_to(e, [&out](std::span<const std::uint8_t> chunk) -> Status {
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace lumo::zip
