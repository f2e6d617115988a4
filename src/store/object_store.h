// Content objects: objects_dir/xx/<62 more hex digits>, published atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "store/pending_file.h"
#include "store/staged_part.h"

namespace orvane {

// Names of the store's temporary files: "rest.tmp." in a shard directory
// (publish from memory); ".stage-tmp." (safetensors layers) and
// ".chunk-tmp." (CDC chunks too long for memory) in objects_dir itself.
inline constexpr char kObjectTempPrefix[] = "rest.tmp.";
inline constexpr char kStageTempPrefix[] = ".stage-tmp.";
inline constexpr char kChunkTempPrefix[] = ".chunk-tmp.";

// objects_dir / id[0:2] / id[2:]; throws std::out_of_range for ids shorter than 2.
std::filesystem::path object_path(const std::filesystem::path& objects_dir, const std::string& id);

// Whether the object at `final_path` is there, with one stat that does not
// follow links; one that is there has its modification time set to now
// (freshened; a link's own time, never its target's), and counts as absent
// if it is gone by then. A regular file of another size than `size` is a
// damaged copy and counts as absent, so it is published over; any other
// entry (a directory, a link, ...) counts as present. Only not-found counts
// as absent otherwise; other failures throw the file-system error for
// "exists", as path_exists does.
bool object_present(const std::filesystem::path& final_path, std::uint64_t size);

// An object on its way into the store: a read-only pending file, written,
// then either dropped or flushed and renamed into place unless the store
// has the object by then.
class PendingObject : public PendingFile {
 public:
  using PendingFile::PendingFile;

  // Publishes the bytes written as object `id` of `size` bytes unless the
  // store already has it: this copy is then dropped without paying for the
  // flush. Otherwise flushed, closed and renamed into place; a failed flush
  // throws `flush_failure` + the system's reason. True when this call put
  // the object in place.
  bool publish(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size,
               const std::string& flush_failure);
  // The same for a caller that has just seen the object missing.
  bool commit(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size,
              const std::string& flush_failure);
  // publish in two steps, for callers that flush several objects at once
  // and rename them in order. flush: false, and the copy dropped, when the
  // store has the object already; otherwise flushed and closed, or throws
  // as publish does. install, after a flush: renames the file into place
  // unless the object has appeared since (the copy is then dropped); true
  // when this call put the object in place.
  bool flush(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size,
             const std::string& flush_failure);
  bool install(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size);
};

// Publishes `size` bytes under `id` unless an object is already there.
// True when this call put the object in place.
bool publish_object(const std::filesystem::path& objects_dir, const std::string& id, const void* data,
                    std::size_t size);

// A temporary file for object `id` in its shard directory, which is created
// as needed; throws "Cannot open temp object for write: " + path + reason.
PendingObject object_temp_file(const std::filesystem::path& objects_dir, const std::string& id);

// The directories that gained a name when object `id` was published: its
// shard directory, and the store's root that may have gained the shard.
void add_object_directories(DirectoryFlushes& flushes, const std::filesystem::path& objects_dir, const std::string& id);

// Appends a staged part to `result`, counting its bytes when it was written.
void add_part(StagingResult& result, StagedPart part);

}  // namespace orvane
