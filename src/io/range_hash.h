// SHA-256 of byte ranges of a file, one range per task on the shared pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/call_progress.h"
#include "io/file_io.h"

namespace orvane {

// Hex SHA-256 of [offset, offset + size), read into a buffer of the task's
// own; nullopt when the file ends or fails first.
std::optional<std::string> hash_file_range(InputFile& file, std::uint64_t offset, std::uint64_t size,
                                           const CallProgress& progress = {});

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// What a range cut short by the file throws; gets the range's index.
using TruncatedRange = std::function<void(std::size_t)>;

// The hex digests of `ranges` of the file at `path_text` (found by the
// caller), in order. Every range is a task of its own that opens the file
// itself. The first failure in list order propagates; tasks not started by
// then skip their work, running ones finish on the pool.
std::vector<std::string> hash_ranges(const std::string& path_text, const std::vector<ByteRange>& ranges,
                                     const TruncatedRange& truncated, const CallProgress& progress);

}  // namespace orvane
