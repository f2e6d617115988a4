// SHA-256 of byte ranges of a file: batches of ranges on the shared pool,
// each batch hashed many ranges at once through a multi-buffer hasher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/call_progress.h"
#include "io/file_io.h"

namespace orvane {

class ThreadPool;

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

// The hex digests of `count` ranges of the file at `path_text` (found by the
// caller), range i being range_at(i) and the ranges `total_bytes` long
// together, handed to `consume` in order on the calling thread. Consecutive
// ranges form batches of about an eighth of the bytes per worker, one task
// each that opens the file itself and reads 1 MiB of each of its ranges in
// turn. The first failure in list order propagates once every task of the
// call has ended; batches after a failed one skip their work.
void hash_ranges_each(const std::string& path_text, std::uint64_t count, std::uint64_t total_bytes,
                      const std::function<ByteRange(std::uint64_t)>& range_at, const TruncatedRange& truncated,
                      const CallProgress& progress, const std::shared_ptr<ThreadPool>& pool,
                      const std::function<void(std::uint64_t, std::string&&)>& consume);

// The digests of `ranges`, in order, on the shared pool.
std::vector<std::string> hash_ranges(const std::string& path_text, const std::vector<ByteRange>& ranges,
                                     const TruncatedRange& truncated, const CallProgress& progress);

}  // namespace orvane
