// Cheap change checks: existence, size and modification time.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

struct FileMetadata {
  bool exists = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// 100 ns ticks since 1601 times 100, wrapped to signed 64 bits: the value
// callers have stored for years, so it must stay bit-exact.
std::int64_t file_time_value(std::uint64_t ticks);

FileMetadata get_file_metadata(const std::string& path_text);
bool compare_metadata(const std::string& path_text, std::uint64_t expected_size, std::int64_t expected_mtime_ns);

}  // namespace orvane
