#include "safetensors/stage_safetensors.h"

#include <stdexcept>

namespace orvane {

StagingResult stage_safetensors(const std::string&, const std::string&, std::uint64_t) {
  throw std::runtime_error("stage_safetensors: not implemented yet");
}

}  // namespace orvane
