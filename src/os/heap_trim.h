// Returning freed heap pages to the system.
#pragma once

#include <cstdint>

#include "os/platform.h"

namespace orvane {

// A parse of a large header frees far more than the pass after it holds,
// and the heap keeps freed pages resident unless told otherwise.
inline void trim_heap_after(std::uint64_t parsed_bytes) {
  if (parsed_bytes >= (std::uint64_t{1} << 20)) os::trim_heap();
}

}  // namespace orvane
