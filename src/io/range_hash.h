// SHA-256 of one byte range of an open file, as the parallel tasks need it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "io/call_progress.h"
#include "io/file_io.h"

namespace orvane {

// Hex SHA-256 of [offset, offset + size), read in 1 MiB requests into a
// buffer of the task's own; nullopt when the file ends or fails first.
std::optional<std::string> hash_file_range(InputFile& file, std::uint64_t offset, std::uint64_t size,
                                           const CallProgress& progress = {});

}  // namespace orvane
