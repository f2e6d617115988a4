// SHA-256 of bytes in memory, as a long call that its caller can stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/call_progress.h"

namespace orvane {

std::string hash_bytes(const void* data, std::size_t size, const CallProgress& progress = {});

// Feeds `data` to one hasher in pieces of the given sizes, then the rest as
// one piece: exercises the hasher's buffering from Python.
std::string hash_bytes_split(const void* data, std::size_t size, const std::vector<std::uint32_t>& splits,
                             const CallProgress& progress = {});

}  // namespace orvane
