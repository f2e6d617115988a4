#include "safetensors/layer_hashing.h"

#include <stdexcept>

namespace orvane {

std::vector<LayerResult> split_and_hash_safetensors(const std::string&) {
  throw std::runtime_error("split_and_hash_safetensors: not implemented yet");
}

}  // namespace orvane
