// Content objects: objects_dir/xx/<62 more hex digits>, published atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "filehash/file_io.h"

namespace orvane {

// objects_dir / id[0:2] / id[2:]; throws std::out_of_range for ids shorter than 2.
std::filesystem::path object_path(const std::filesystem::path& objects_dir, const std::string& id);

// A temporary file created exclusively, so no two writers ever share one.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
};

// Creates dir/<prefix><steady clock ns> with O_CREAT|O_EXCL, picking a fresh
// name on collision. With `counter`, every name also gets ".<n>" from one
// fetch-and-increment of it. Returns fd -1 (path of the last try, errno kept)
// on failure.
TempFile create_temp_file(const std::filesystem::path& dir, const std::string& prefix,
                          std::atomic<std::uint64_t>* counter = nullptr);

// Flushes the data to stable storage and closes; false if either fails.
// The descriptor is closed in every case. Builds with ORVANE_DURABLE_PUBLISH=0
// (benchmarks only) skip the flush.
bool sync_and_close(int fd);

// Publishes `size` bytes under `id` unless an object is already there.
// True when this call put the object in place.
bool publish_object(const std::filesystem::path& objects_dir, const std::string& id, const void* data,
                    std::size_t size);

// Moves a finished, flushed and closed temporary file (same volume) into place
// as object `id`. The temporary file is gone afterwards in every outcome.
bool commit_object_file(const std::filesystem::path& temp_file, const std::string& id,
                        const std::filesystem::path& objects_dir);

}  // namespace orvane
