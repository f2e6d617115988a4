// Parallel chunked SHA-256 tree hash: a fast fingerprint, not the canonical hash.
#pragma once

#include <cstdint>
#include <string>

#include "io/call_progress.h"

namespace orvane {

std::string hash_file_tree(const std::string& path_text, std::uint32_t chunk_size, std::int32_t num_threads,
                           const CallProgress& progress = {});

}  // namespace orvane
