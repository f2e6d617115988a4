// One-pass staging of a safetensors checkpoint into the object store.
#pragma once

#include <cstdint>
#include <string>

#include "store/staged_part.h"

#include "io/call_progress.h"

namespace orvane {

StagingResult stage_safetensors(const std::string& path_text, const std::string& objects_dir_text,
                                std::uint64_t buffer_cap_bytes, const CallProgress& progress = {});

}  // namespace orvane
