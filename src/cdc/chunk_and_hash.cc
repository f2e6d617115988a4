#include "cdc/chunk_and_hash.h"

#include <stdexcept>

namespace orvane {

std::vector<ChunkResult> chunk_and_hash_file(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t) {
  throw std::runtime_error("chunk_and_hash_file: not implemented yet");
}

}  // namespace orvane
