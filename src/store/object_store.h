// Content objects: objects_dir/xx/<62 more hex digits>, published atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "io/file_io.h"

namespace orvane {

// Names of the store's temporary files: "rest.tmp." in a shard directory
// (publish from memory); ".stage-tmp." (safetensors layers) and
// ".chunk-tmp." (CDC chunks too long for memory) in objects_dir itself.
inline constexpr char kObjectTempPrefix[] = "rest.tmp.";
inline constexpr char kStageTempPrefix[] = ".stage-tmp.";
inline constexpr char kChunkTempPrefix[] = ".chunk-tmp.";

// objects_dir / id[0:2] / id[2:]; throws std::out_of_range for ids shorter than 2.
std::filesystem::path object_path(const std::filesystem::path& objects_dir, const std::string& id);

// Whether the object at `final_path` is there, with one stat. A regular file
// of another size than `size` is a damaged copy and counts as absent, so it
// is published over; any other entry (a directory, ...) counts as present.
// Only not-found counts as absent otherwise; other failures throw the
// file-system error for "exists", as path_exists does.
bool object_present(const std::filesystem::path& final_path, std::uint64_t size);

// `message` + ": " + the system's text for `error` (an errno value).
std::string with_reason(const std::string& message, int error);

// A temporary file created exclusively, so no two writers ever share one.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
};

// Creates dir/<prefix><steady clock ns> with O_CREAT|O_EXCL, picking a fresh
// name on collision. With `counter`, every name also gets ".<n>" from one
// fetch-and-increment of it. The file is read-only (0444 less the umask)
// from the start: it only ever becomes an object. Returns fd -1 (path of the
// last try, errno kept) on failure.
TempFile create_temp_file(const std::filesystem::path& dir, const std::string& prefix,
                          std::atomic<std::uint64_t>* counter = nullptr);

// A temporary file that is closed and removed on every way out unless
// released (commit_object_file then owns it). Holds nothing when its
// creation failed.
class OwnedTempFile {
 public:
  OwnedTempFile() = default;
  explicit OwnedTempFile(TempFile file);
  OwnedTempFile(const OwnedTempFile&) = delete;
  OwnedTempFile& operator=(const OwnedTempFile&) = delete;
  ~OwnedTempFile() { discard(); }

  // Discards the file held so far and takes `file`.
  void reset(TempFile file);
  int fd() const { return file_.fd; }
  bool write_all(const void* data, std::size_t length) { return orvane::write_all(file_.fd, data, length); }
  // sync_and_close below; errno kept on failure.
  bool sync_and_close();
  void discard();
  std::filesystem::path release();

 private:
  TempFile file_;
};

// Flushes the data to stable storage and closes; false if either fails, with
// errno of the first failure. The descriptor is closed in every case. Builds
// with ORVANE_DURABLE_PUBLISH=0 (benchmarks only) skip the flush.
bool sync_and_close(int fd);

// Publishes `size` bytes under `id` unless an object is already there.
// True when this call put the object in place.
bool publish_object(const std::filesystem::path& objects_dir, const std::string& id, const void* data,
                    std::size_t size);

// Moves a finished, flushed and closed temporary file of `size` bytes (same
// volume) into place as object `id`. The temporary file is gone afterwards in
// every outcome.
bool commit_object_file(const std::filesystem::path& temp_file, const std::string& id,
                        const std::filesystem::path& objects_dir, std::uint64_t size);

}  // namespace orvane
