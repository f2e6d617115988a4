#include "cdc/stage_cdc.h"

#include <stdexcept>

namespace orvane {

StagingResult stage_cdc(const std::string&, const std::string&, std::uint64_t, std::uint64_t, std::uint64_t) {
  throw std::runtime_error("stage_cdc: not implemented yet");
}

}  // namespace orvane
