// Content-defined chunks of a file, each hashed on the shared pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/call_progress.h"

namespace orvane {

struct ChunkResult {
  std::string hash;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

std::vector<ChunkResult> chunk_and_hash_file(const std::string& path_text, std::uint64_t min_chunk,
                                             std::uint64_t avg_chunk, std::uint64_t max_chunk,
                                             const CallProgress& progress = {});

}  // namespace orvane
