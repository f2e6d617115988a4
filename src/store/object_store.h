// Content objects: objects_dir/xx/<62 more hex digits>, published atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "io/file_io.h"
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

// Whether the object at `final_path` is there, with one stat. A regular file
// of another size than `size` is a damaged copy and counts as absent, so it
// is published over; any other entry (a directory, ...) counts as present.
// Only not-found counts as absent otherwise; other failures throw the
// file-system error for "exists", as path_exists does.
bool object_present(const std::filesystem::path& final_path, std::uint64_t size);

// A temporary file created exclusively, so no two writers ever share one.
struct TempFile {
  OutputFile out;  // not open when the creation failed
  std::filesystem::path path;
};

// Creates dir/<prefix><steady clock ns> exclusively, picking a fresh
// name on collision. With `counter`, every name also gets ".<n>" from one
// fetch-and-increment of it. The file is read-only (0444 less the umask)
// from the start: it only ever becomes an object. Returns no handle (path
// of the last try, errno kept) on failure.
TempFile create_temp_file(const std::filesystem::path& dir, const std::string& prefix,
                          std::atomic<std::uint64_t>* counter = nullptr);

// An object on its way into the store: a temporary file created by
// create_temp_file, written, then either dropped or flushed and renamed into
// place. Removed on every way out that does not publish it. Holds nothing
// when its creation failed.
class PendingObject {
 public:
  PendingObject() = default;
  PendingObject(const std::filesystem::path& dir, const std::string& prefix,
                std::atomic<std::uint64_t>* counter = nullptr);
  PendingObject(const PendingObject&) = delete;
  PendingObject& operator=(const PendingObject&) = delete;
  PendingObject(PendingObject&& other) noexcept;
  PendingObject& operator=(PendingObject&& other) noexcept;
  ~PendingObject() { discard(); }

  bool is_open() const { return out_.is_open(); }
  // errno of the failed creation, 0 after a successful one.
  int open_error() const { return open_error_; }
  // The file's name; after a failed creation the last name tried.
  const std::filesystem::path& path() const { return path_; }
  // errno kept on failure.
  bool write(const void* data, std::size_t length) { return out_.write_all(data, length); }
  // For writers of their own (DirectWriter).
  const os::File& file() const { return out_.file(); }
  // Publishes the bytes written as object `id` of `size` bytes unless the
  // store already has it: this copy is then dropped without paying for the
  // flush. Otherwise flushed (not in builds with ORVANE_DURABLE_PUBLISH=0,
  // for benchmarks only), closed and renamed into place; a failed flush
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
  // Asks the system to start writing the bytes to storage now, so that the
  // flush before publishing finds little left to do.
  void start_writeback();
  void discard();

 private:
  // Flushes and closes the file; on failure removes it and throws.
  void flush_to_storage(const std::filesystem::path& final_path, const std::string& flush_failure);

  OutputFile out_;
  std::filesystem::path path_;
  int open_error_ = 0;
  bool flushed_ = false;  // closed, still to be installed
};

// Steps of publishing, for tests that check their order: the temporary
// file `from` reached storage, it was renamed onto its object path `to`, a
// directory `from` holding new names reached storage (`to` empty).
enum class PublishStep { kFlushed, kRenamed, kDirectoryFlushed };
using PublishObserver = void (*)(PublishStep step, const std::filesystem::path& from,
                                 const std::filesystem::path& to);
// Process-wide; set only while no publishing runs.
void observe_publishing(PublishObserver observer);

// The directories whose new entries a call still has to make durable: the
// shard directories it renamed objects into, and the store's root that may
// have gained shard directories. Each is flushed once, however many objects
// it gained.
class DirectoryFlushes {
 public:
  void add_object(const std::filesystem::path& objects_dir, const std::string& id);
  // Flushes and forgets them, on `threads` threads at once (each flush may
  // wait for the disk's cache); the first failure in their order throws
  // "Failed to flush directory " + path + reason once all have been tried.
  void flush(unsigned threads = 1);
  // The same for a call that is failing already: failures are ignored.
  void flush_quietly(unsigned threads = 1) noexcept;

 private:
  std::set<std::filesystem::path> dirs_;
};

// Publishes `size` bytes under `id` unless an object is already there.
// True when this call put the object in place.
bool publish_object(const std::filesystem::path& objects_dir, const std::string& id, const void* data,
                    std::size_t size);

// A temporary file for object `id` in its shard directory, which is created
// as needed; throws "Cannot open temp object for write: " + path + reason.
PendingObject object_temp_file(const std::filesystem::path& objects_dir, const std::string& id);

// Appends a staged part to `result`, counting its bytes when it was written.
void add_part(StagingResult& result, StagedPart part);

}  // namespace orvane
