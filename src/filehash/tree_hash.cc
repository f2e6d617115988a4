#include "filehash/tree_hash.h"

#include <stdexcept>

namespace orvane {

std::string hash_file_tree(const std::string&, std::uint32_t, std::int32_t) {
  throw std::runtime_error("hash_file_tree: not implemented yet");
}

}  // namespace orvane
