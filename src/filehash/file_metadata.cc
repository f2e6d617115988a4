#include "filehash/file_metadata.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "filehash/file_io.h"

namespace orvane {
namespace {

constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ull;

struct stat stat_or_throw(const std::filesystem::path& path, const char* operation) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    throw std::filesystem::filesystem_error(operation, path, std::error_code(errno, std::generic_category()));
  }
  return st;
}

std::uint64_t size_of(const std::filesystem::path& path) {
  return static_cast<std::uint64_t>(stat_or_throw(path, "file_size").st_size);
}

std::int64_t mtime_of(const std::filesystem::path& path) {
  const struct stat st = stat_or_throw(path, "last_write_time");
  return file_time_value(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

std::int64_t file_time_value(std::int64_t seconds, std::int64_t nanoseconds) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(seconds) + kSecondsFrom1601To1970) * 10000000ull +
                              static_cast<std::uint64_t>(nanoseconds / 100);
  return static_cast<std::int64_t>(ticks * 100ull);
}

FileMetadata get_file_metadata(const std::string& path_text) {
  const auto path = native_path(path_text);
  FileMetadata m;
  if (!path_exists(path)) return m;
  m.exists = true;
  m.size = size_of(path);
  m.mtime_ns = mtime_of(path);
  return m;
}

bool compare_metadata(const std::string& path_text, std::uint64_t expected_size,
                      std::int64_t expected_mtime_ns) {
  const auto path = native_path(path_text);
  if (!path_exists(path)) return false;
  if (size_of(path) != expected_size) return false;
  return mtime_of(path) == expected_mtime_ns;
}

}  // namespace orvane
