/*
 * Reads a file's size and modification time with one stat, reporting a missing file as default
 * metadata or as a mismatch.
 */
#include "filehash/file_metadata.h"

#include <filesystem>

#include "io/file_io.h"
#include "os/platform.h"

namespace orvane {

// Multiplies while still unsigned, where overflow wraps; a signed product that overflowed would be
// undefined.
std::int64_t file_time_value(std::uint64_t ticks) { return static_cast<std::int64_t>(ticks * 100ull); }

FileMetadata get_file_metadata(const std::string& path_text) {
  os::FileInfo info;
  FileMetadata m;
  if (!stat_if_exists(native_path(path_text), info)) return m;
  m.exists = true;
  m.size = info.size;
  m.mtime_ns = file_time_value(info.mtime_ticks);
  return m;
}

bool compare_metadata(const std::string& path_text, std::uint64_t expected_size, std::int64_t expected_mtime_ns) {
  os::FileInfo info;
  if (!stat_if_exists(native_path(path_text), info)) return false;
  return info.size == expected_size && file_time_value(info.mtime_ticks) == expected_mtime_ns;
}

}  // namespace orvane
