// Maintenance: re-hashing every object of a store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/call_progress.h"
#include "os/platform.h"

namespace orvane {

struct ListedObject {
  std::string id;
  std::uint64_t size = 0;
};

// An entry named like an object, as a look that does not follow links found it.
struct ListedEntry {
  std::string id;
  os::FileInfo entry;
};

// What one walk of a store found, before any object is read.
struct StoreListing {
  std::vector<ListedObject> objects;   // regular files named like objects
  std::vector<ListedEntry> not_files;  // entries named like objects that are not regular files
  std::vector<std::string> foreign;    // paths that are neither objects nor temporary files
  std::uint64_t bytes = 0;             // of `objects`
};

// Walks objects_dir and its shard directories, never deeper, polling
// `progress` at every entry. A missing objects_dir, or one that is not a
// directory, fails as for clean_temp_files.
StoreListing list_store(const std::string& objects_dir_text, const CallProgress& progress = {});

struct VerifiedStore {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> damaged;  // sorted ids
  std::vector<std::string> foreign;  // sorted paths
  std::vector<std::string> removed;  // sorted ids
};

// Hashes every listed object, many at once on the shared pool, and reports
// those whose bytes do not hash to their id or whose entry is not a regular
// file. An object removed since the walk no longer counts. With
// `remove_damaged`, every damaged entry that is a regular file or a
// symbolic link is then removed, but only while it is still the very entry
// found damaged (same device, inode and size: not a copy published since);
// otherwise reads only. An entry whose size is no longer the walk's is
// judged by its own bytes as it is then.
// Where `settle_seconds` (by default settle_seconds_for(objects_dir)) is
// more than 0, every damaged entry is set aside first and looked at again
// once that long has passed, as collect_objects does.
VerifiedStore verify_listed(const std::string& objects_dir_text, StoreListing listing, const CallProgress& progress,
                            bool remove_damaged = false, std::optional<double> settle_seconds = std::nullopt);

// The walk and the hashing; the walk's bytes become `progress`'s total.
VerifiedStore verify_objects(const std::string& objects_dir_text, const CallProgress& progress,
                             bool remove_damaged = false, std::optional<double> settle_seconds = std::nullopt);

}  // namespace orvane
