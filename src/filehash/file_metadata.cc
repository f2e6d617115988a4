#include "filehash/file_metadata.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "io/file_io.h"

namespace orvane {
namespace {

constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ull;

}  // namespace

std::int64_t file_time_value(std::int64_t seconds, std::int64_t nanoseconds) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(seconds) + kSecondsFrom1601To1970) * 10000000ull +
                              static_cast<std::uint64_t>(nanoseconds / 100);
  return static_cast<std::int64_t>(ticks * 100ull);
}

FileMetadata get_file_metadata(const std::string& path_text) {
  struct stat st;
  FileMetadata m;
  if (!stat_if_exists(native_path(path_text), st)) return m;
  m.exists = true;
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mtime_ns = file_time_value(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return m;
}

bool compare_metadata(const std::string& path_text, std::uint64_t expected_size,
                      std::int64_t expected_mtime_ns) {
  struct stat st;
  if (!stat_if_exists(native_path(path_text), st)) return false;
  return static_cast<std::uint64_t>(st.st_size) == expected_size &&
         file_time_value(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == expected_mtime_ns;
}

}  // namespace orvane
