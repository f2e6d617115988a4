// Gear-hash content-defined chunk boundaries.
#pragma once

#include <cstdint>

namespace orvane {

// Throws "Invalid chunk sizes: require min <= avg <= max, min > 0".
void check_chunk_sizes(std::uint64_t min_chunk, std::uint64_t avg_chunk, std::uint64_t max_chunk);

}  // namespace orvane
