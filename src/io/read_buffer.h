// Read buffers for every file-reading pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvane {

struct AlignedDelete {
  void operator()(std::uint8_t* p) const;
};

using ReadBuffer = std::unique_ptr<std::uint8_t[], AlignedDelete>;

// Uninitialised buffer starting on a cache-line boundary. The kernel copies
// page-cache data into a buffer that is off a cache line (as plain new[]
// returns for large sizes: 16 bytes past a page) several times slower on
// some x86 machines.
ReadBuffer make_read_buffer(std::size_t size);

}  // namespace orvane
