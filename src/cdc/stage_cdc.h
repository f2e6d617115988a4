// One-pass content-defined chunking and staging into the object store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/call_progress.h"
#include "store/staged_part.h"

namespace orvane {

// Bytes of one chunk held in memory; a longer chunk continues in a
// ".chunk-tmp." file in objects_dir.
constexpr std::size_t kChunkMemoryCap = 64 << 20;

StagingResult stage_cdc(const std::string& path_text, const std::string& objects_dir_text, std::uint64_t min_chunk,
                        std::uint64_t avg_chunk, std::uint64_t max_chunk, const CallProgress& progress = {});

// The same with another memory cap (at least 1), for tests.
StagingResult stage_cdc(const std::string& path_text, const std::string& objects_dir_text, std::uint64_t min_chunk,
                        std::uint64_t avg_chunk, std::uint64_t max_chunk, std::size_t memory_cap,
                        const CallProgress& progress = {});

}  // namespace orvane
