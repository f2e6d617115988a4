#include "cdc/gear_cutter.h"

#include <stdexcept>

namespace orvane {

void check_chunk_sizes(std::uint64_t min_chunk, std::uint64_t avg_chunk, std::uint64_t max_chunk) {
  if (min_chunk == 0 || min_chunk > avg_chunk || avg_chunk > max_chunk) {
    throw std::runtime_error("Invalid chunk sizes: require min <= avg <= max, min > 0");
  }
}

}  // namespace orvane
