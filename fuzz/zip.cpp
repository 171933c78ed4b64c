// The ZIP reader: open, list and unpack every entry into memory. Never more bytes than the entry
// declares; a successful unpacking gives exactly the declared size and CRC-32, and read() gives
// the same content as the streamed unpacking. Content past 64 MiB is not kept: the sink stops the
// unpacking there (a sink's error is the reader's way to stop), which bounds time and memory.
#include "common/zip/zip.hpp"
#include "support.hpp"

#include <zlib.h>

#include <string>

namespace {

using lumo::fuzz::check;

constexpr std::uint64_t kKeep = 64u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = lumo::zip::ZipArchive::open(std::span<const std::uint8_t>(data, size));
  if (!archive) return 0;
  check(archive->size() == archive->entries().size(), "size() counts the entries");
  for (const auto& entry : archive->entries()) {
    std::string content;
    std::uint64_t handed = 0;
    bool stopped = false;
    const auto st = archive->extract_to(entry, [&](std::span<const std::uint8_t> chunk) -> lumo::Status {
      handed += chunk.size();
      check(handed <= entry.uncompressed_size, "never more bytes than declared", entry.name);
      if (handed > kKeep) {
        stopped = true;
        return lumo::fail("stop");
      }
      content.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return {};
    });
    if (stopped) continue;
    if (!st) {
      check(!archive->read(entry).has_value(), "read() refuses what extract_to refuses", entry.name);
      continue;
    }
    check(handed == entry.uncompressed_size, "the declared size on success", entry.name);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
    check(crc == entry.crc32, "the declared CRC-32 on success", entry.name);
    check(archive->open_entry(entry).has_value(), "an unpacked entry opens", entry.name);
    const auto again = archive->read(entry);
    check(again.has_value() && *again == content, "read() gives the streamed content", entry.name);
  }
  return 0;
}
