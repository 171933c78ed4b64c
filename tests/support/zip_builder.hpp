// Builds ZIP archives in memory for tests: any of the methods stored, Deflate, bzip2 and Zstandard,
// data descriptors, and deliberately broken entries (wrong CRC, encryption flag, raw name bytes,
// symlink mode, ZIP64 records, false sizes, local headers that disagree with the directory,
// directory records that share one entry's data). Header-only; needs zlib, libbz2 and libzstd.
#pragma once

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::test {

struct ZipEntrySpec {
  std::string name;  // raw name bytes as stored
  std::string content;
  std::uint16_t method = 0;  // 0 stored, 8 Deflate, 12 bzip2, 93 Zstandard
  std::uint16_t flags = 0;   // general-purpose flags (bit 0 encrypted, bit 11 UTF-8)
  std::optional<std::uint32_t> crc;  // stored CRC-32 in place of the real one
  std::optional<std::string> compressed;  // stored bytes in place of the real compression
  std::uint16_t made_by = 0x031E;         // Unix, 3.0
  std::uint32_t external = 0100644u << 16;
  bool zstd_streaming = false;  // frame without a content size, as a streaming compressor writes it
  std::optional<std::uint64_t> size;  // declared uncompressed size in place of the content's
  bool data_descriptor = false;  // flag bit 3: local CRC and sizes 0, a descriptor after the data
  // The local header's own values, in place of the directory's.
  std::optional<std::string> local_name;
  std::optional<std::uint16_t> local_method;
  std::optional<std::uint64_t> local_size;  // uncompressed size
};

inline std::string zip_compress(const ZipEntrySpec& e) {
  const std::string& in = e.content;
  switch (e.method) {
    case 0: return in;
    case 8: {
      z_stream z{};
      if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
      std::string out(deflateBound(&z, uLong(in.size())), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = uInt(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = uInt(out.size());
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case 12: {
      unsigned int n = unsigned(in.size() + in.size() / 100 + 600);
      std::string out(n, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()), unsigned(in.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
      out.resize(n);
      return out;
    }
    case 93: {
      std::string out(ZSTD_compressBound(in.size()), '\0');
      std::size_t n;
      if (e.zstd_streaming) {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
        ZSTD_inBuffer ib{in.data(), in.size(), 0};
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        // Feed in small pieces without a pledged size, the way a streaming writer does.
        while (ib.pos < ib.size) {
          ZSTD_inBuffer piece{static_cast<const char*>(ib.src) + ib.pos, std::min<std::size_t>(65536, ib.size - ib.pos), 0};
          ZSTD_compressStream2(c, &ob, &piece, ZSTD_e_continue);
          ib.pos += piece.pos;
        }
        while (ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end) != 0) {
        }
        ZSTD_freeCCtx(c);
        n = ob.pos;
      } else {
        n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
      }
      if (ZSTD_isError(n)) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
  }
  throw std::runtime_error("zip_compress: unknown method");
}

class ZipBuilder {
 public:
  ZipBuilder& add(ZipEntrySpec e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  ZipBuilder& add(std::string name, std::string content, std::uint16_t method = 0) {
    ZipEntrySpec e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.method = method;
    return add(std::move(e));
  }
  // A folder entry: name ending in '/', no content.
  ZipBuilder& dir(std::string name) {
    ZipEntrySpec e;
    e.name = std::move(name);
    e.external = (040755u << 16) | 0x10;
    return add(std::move(e));
  }
  // Writes ZIP64 end records and extra fields even though nothing needs them.
  ZipBuilder& zip64(bool on = true) {
    zip64_ = on;
    return *this;
  }
  // One more directory record, named `name`, for the data of the entry added as number `index`.
  ZipBuilder& alias(std::size_t index, std::string name) {
    aliases_.emplace_back(index, std::move(name));
    return *this;
  }
  ZipBuilder& comment(std::string c) {
    comment_ = std::move(c);
    return *this;
  }

  std::string build() const {
    std::string out;
    std::string cd;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> data_sizes;
    std::vector<std::uint32_t> crcs;
    for (const auto& e : entries_) {
      const std::string data = e.compressed ? *e.compressed : zip_compress(e);
      const std::uint32_t crc =
          e.crc ? *e.crc : std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), uInt(e.content.size())));
      const std::uint64_t offset = out.size();
      const std::uint16_t needed = zip64_ ? 45 : (e.method == 93 ? 63 : 20);
      const std::uint64_t size = e.size ? *e.size : e.content.size();
      const std::uint64_t local_size = e.local_size ? *e.local_size : size;
      const std::string& local_name = e.local_name ? *e.local_name : e.name;
      const std::uint16_t flags = e.flags | (e.data_descriptor ? 8 : 0);
      offsets.push_back(offset);
      data_sizes.push_back(data.size());
      crcs.push_back(crc);

      put32(out, 0x04034b50);
      put16(out, needed);
      put16(out, flags);
      put16(out, e.local_method ? *e.local_method : e.method);
      put16(out, 0);       // time
      put16(out, 0x21);    // date 1980-01-01
      put32(out, e.data_descriptor ? 0 : crc);
      put32(out, e.data_descriptor ? 0 : zip64_ ? 0xFFFFFFFF : std::uint32_t(data.size()));
      put32(out, e.data_descriptor ? 0 : zip64_ ? 0xFFFFFFFF : std::uint32_t(local_size));
      put16(out, std::uint16_t(local_name.size()));
      put16(out, zip64_ ? 20 : 0);
      out += local_name;
      if (zip64_) {
        put16(out, 1);
        put16(out, 16);
        put64(out, e.data_descriptor ? 0 : local_size);
        put64(out, e.data_descriptor ? 0 : data.size());
      }
      out += data;
      if (e.data_descriptor) {
        put32(out, 0x08074b50);
        put32(out, crc);
        if (zip64_) {
          put64(out, data.size());
          put64(out, size);
        } else {
          put32(out, std::uint32_t(data.size()));
          put32(out, std::uint32_t(size));
        }
      }
      central(cd, e, e.name, crc, data.size(), offset);
    }
    for (const auto& [index, name] : aliases_) {
      central(cd, entries_.at(index), name, crcs.at(index), data_sizes.at(index), offsets.at(index));
    }
    const std::size_t records = entries_.size() + aliases_.size();
    const std::uint64_t cd_offset = out.size();
    out += cd;
    if (zip64_) {
      const std::uint64_t z64 = out.size();
      put32(out, 0x06064b50);
      put64(out, 44);
      put16(out, 45);
      put16(out, 45);
      put32(out, 0);
      put32(out, 0);
      put64(out, records);
      put64(out, records);
      put64(out, cd.size());
      put64(out, cd_offset);
      put32(out, 0x07064b50);
      put32(out, 0);
      put64(out, z64);
      put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64_ ? 0xFFFF : std::uint16_t(records));
    put16(out, zip64_ ? 0xFFFF : std::uint16_t(records));
    put32(out, zip64_ ? 0xFFFFFFFF : std::uint32_t(cd.size()));
    put32(out, zip64_ ? 0xFFFFFFFF : std::uint32_t(cd_offset));
    put16(out, std::uint16_t(comment_.size()));
    out += comment_;
    return out;
  }

 private:
  void central(std::string& cd, const ZipEntrySpec& e, const std::string& name, std::uint32_t crc,
               std::uint64_t data_size, std::uint64_t offset) const {
    const std::uint16_t needed = zip64_ ? 45 : (e.method == 93 ? 63 : 20);
    const std::uint64_t size = e.size ? *e.size : e.content.size();
    put32(cd, 0x02014b50);
    put16(cd, e.made_by);
    put16(cd, needed);
    put16(cd, e.flags | (e.data_descriptor ? 8 : 0));
    put16(cd, e.method);
    put16(cd, 0);
    put16(cd, 0x21);
    put32(cd, crc);
    put32(cd, zip64_ ? 0xFFFFFFFF : std::uint32_t(data_size));
    put32(cd, zip64_ ? 0xFFFFFFFF : std::uint32_t(size));
    put16(cd, std::uint16_t(name.size()));
    put16(cd, zip64_ ? 28 : 0);
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, e.external);
    put32(cd, zip64_ ? 0xFFFFFFFF : std::uint32_t(offset));
    cd += name;
    if (zip64_) {
      put16(cd, 1);
      put16(cd, 24);
      put64(cd, size);
      put64(cd, data_size);
      put64(cd, offset);
    }
  }

  static void put16(std::string& s, std::uint16_t v) {
    s += char(v & 0xFF);
    s += char(v >> 8);
  }
  static void put32(std::string& s, std::uint32_t v) {
    put16(s, std::uint16_t(v & 0xFFFF));
    put16(s, std::uint16_t(v >> 16));
  }
  static void put64(std::string& s, std::uint64_t v) {
    put32(s, std::uint32_t(v & 0xFFFFFFFF));
    put32(s, std::uint32_t(v >> 32));
  }

  std::vector<ZipEntrySpec> entries_;
  std::vector<std::pair<std::size_t, std::string>> aliases_;
  std::string comment_;
  bool zip64_ = false;
};

}  // namespace lumo::test
