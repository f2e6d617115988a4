#include "safetensors/header_parser.h"

#include <stdexcept>

namespace orvane {

SafetensorsHeader read_safetensors_header(const std::string&, bool) {
  throw std::runtime_error("read_safetensors_header: not implemented yet");
}

}  // namespace orvane
