// One-pass content-defined chunking and staging into the object store.
#pragma once

#include <cstdint>
#include <string>

#include "store/staged_part.h"

#include "filehash/call_progress.h"

namespace orvane {

StagingResult stage_cdc(const std::string& path_text, const std::string& objects_dir_text,
                        std::uint64_t min_chunk, std::uint64_t avg_chunk, std::uint64_t max_chunk,
                        const CallProgress& progress = {});

}  // namespace orvane
