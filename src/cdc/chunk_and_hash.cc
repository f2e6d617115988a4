#include "cdc/chunk_and_hash.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include "cdc/file_boundaries.h"
#include "io/file_io.h"
#include "io/range_hash.h"
#include "pool/shared_pool.h"

namespace orvane {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// One chunk, re-read through its own descriptor. The first failing task
// raises the flag so that tasks still queued skip their work.
ChunkResult hash_chunk(const std::string& path_text, std::uint64_t start, std::uint64_t end, const Flag& cancelled,
                       const CallProgress& progress) {
  if (cancelled->load()) return {};
  InputFile file;
  if (!file.open(native_path(path_text))) {
    cancelled->store(true);
    throw std::runtime_error("Cannot open file: " + path_text);
  }
  std::optional<std::string> hash = hash_file_range(file, start, end - start, progress);
  if (!hash) {
    cancelled->store(true);
    throw std::runtime_error("Truncated read in chunk at offset " + std::to_string(start));
  }
  return {std::move(*hash), end - start, start};
}

}  // namespace

std::vector<ChunkResult> chunk_and_hash_file(const std::string& path_text, std::uint64_t min_chunk,
                                             std::uint64_t avg_chunk, std::uint64_t max_chunk, const CallProgress& progress) {
  const FileBoundaries cuts = file_boundaries(path_text, min_chunk, avg_chunk, max_chunk, progress);

  const std::shared_ptr<ThreadPool> pool = shared_pool(0);
  const Flag cancelled = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::future<ChunkResult>> futures;
  futures.reserve(cuts.offsets.size());
  try {
    for (std::size_t i = 0; i < cuts.offsets.size(); ++i) {
      const std::uint64_t start = cuts.offsets[i];
      const std::uint64_t end = i + 1 < cuts.offsets.size() ? cuts.offsets[i + 1] : cuts.size;
      futures.push_back(pool->enqueue(
          [path_text, start, end, cancelled, progress] { return hash_chunk(path_text, start, end, cancelled, progress); }));
    }
  } catch (...) {
    cancelled->store(true);
    throw;
  }

  std::vector<ChunkResult> results;
  results.reserve(futures.size());
  for (auto& future : futures) {
    try {
      results.push_back(future.get());
    } catch (...) {
      cancelled->store(true);
      throw;
    }
  }
  return results;
}

}  // namespace orvane
