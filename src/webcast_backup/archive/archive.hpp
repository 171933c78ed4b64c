// The backup archive: the kept bitmap files of a store export and its manifest, as one ZIP
// archive in memory.
#pragma once

#include "common/result.hpp"

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace lumo::backup {

// What the store export hands to the archive.
struct EffectConfigBackup {
  std::string content;                            // compact JSON text {"config": ...}
  std::vector<std::filesystem::path> file_paths;  // the kept bitmap files, in selection order
  std::vector<std::string> files;                 // each one's name relative to the store, same order
  std::string sign;                               // 40 lower-case hexadecimal digits
};

// The manifest "config.json": {"content":…,"files":[…],"sign":…}, compact.
std::string backup_manifest(const EffectConfigBackup& backup);

// One Deflate entry per kept file under its bare file name, in order, then "config.json"; every
// entry stamped with `now` (UTC). Blocking: reads each file whole, as it is now, and compresses
// it. Files that together are small are read and compressed at once on the runtime's pool for
// blocking work; larger ones fewer at a time, so that the memory needed stays near the largest
// file plus the archive.
Result<std::string> build_backup_zip(const EffectConfigBackup& backup, std::time_t now = std::time(nullptr));

}  // namespace lumo::backup
