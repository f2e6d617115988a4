// The cutting pass: content-defined boundaries of a whole file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/call_progress.h"

namespace orvane {

struct FileBoundaries {
  std::uint64_t size = 0;              // file size measured before reading
  std::vector<std::uint64_t> offsets;  // chunk starts: 0, then every boundary
};

// Checks, in this order: the path exists ("File not found: "), the sizes
// ("Invalid chunk sizes: ..."), the file opens ("Cannot open file: "). Then
// finds exactly the boundaries of one CdcCutter announced with the measured
// size and fed the file front to back: on the shared pool from
// parallel_cut_threshold on, by one reader below it or wherever a stretch
// comes short. A failed read ends the call ("Read error in file: ") rather
// than leaving boundaries of a prefix.
FileBoundaries file_boundaries(const std::string& path_text, std::uint64_t min_chunk, std::uint64_t avg_chunk,
                               std::uint64_t max_chunk, const CallProgress& progress = {});

}  // namespace orvane
