/*
 * Finds the file's chunk boundaries first, then passes the path and the resulting byte ranges to
 * hash_ranges and pairs each digest with its range.
 */
#include "cdc/chunk_and_hash.h"

#include <stdexcept>

#include "cdc/file_boundaries.h"
#include "io/range_hash.h"

namespace orvane {

std::vector<ChunkResult> chunk_and_hash_file(const std::string& path_text, std::uint64_t min_chunk,
                                             std::uint64_t avg_chunk, std::uint64_t max_chunk,
                                             const CallProgress& progress) {
  const FileBoundaries cuts = file_boundaries(path_text, min_chunk, avg_chunk, max_chunk, progress);
  std::vector<ByteRange> ranges;
  ranges.reserve(cuts.offsets.size());
  for (std::size_t i = 0; i < cuts.offsets.size(); ++i) {
    // The last chunk has no next offset, so it ends at the measured size: offsets 0 and 100 in a
    // 250-byte file give sizes 100 and 150.
    const std::uint64_t end = i + 1 < cuts.offsets.size() ? cuts.offsets[i + 1] : cuts.size;
    ranges.push_back({cuts.offsets[i], end - cuts.offsets[i]});
  }
  std::vector<std::string> hashes = hash_ranges(
      path_text, ranges,
      [offsets = cuts.offsets](std::size_t i) {
        throw std::runtime_error("Truncated read in chunk at offset " + std::to_string(offsets[i]));
      },
      progress);

  std::vector<ChunkResult> results;
  results.reserve(hashes.size());
  // Relies on hash_ranges returning one digest per range, in range order.
  for (std::size_t i = 0; i < hashes.size(); ++i)
    results.push_back({std::move(hashes[i]), ranges[i].size, ranges[i].offset});
  return results;
}

}  // namespace orvane
