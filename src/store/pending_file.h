// A new file that appears all at once: written under a temporary name
// created exclusively beside its destination, flushed to stable storage,
// then renamed into place, and the directory that gained the name flushed.
// Objects of the store and files restored from it are both made this way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "io/file_io.h"

namespace orvane {

// A temporary file created exclusively, so no two writers ever share one.
struct TempFile {
  OutputFile out;  // not open when the creation failed
  std::filesystem::path path;
};

// Creates dir/<prefix><steady clock ns> exclusively, picking a fresh
// name on collision. With `counter`, every name also gets ".<n>" from one
// fetch-and-increment of it. A `read_only` file (0444 less the umask) is so
// from the start; otherwise it gets what a new file gets (0666 less the
// umask). Returns no open file (path of the last try, errno kept) on failure.
TempFile create_temp_file(const std::filesystem::path& dir, const std::string& prefix,
                          std::atomic<std::uint64_t>* counter = nullptr, bool read_only = true);

// Steps of publishing, for tests that check their order: the temporary
// file `from` reached storage, it was renamed onto `to`, a directory `from`
// holding new names reached storage (`to` empty).
enum class PublishStep { kFlushed, kRenamed, kDirectoryFlushed };
using PublishObserver = void (*)(PublishStep step, const std::filesystem::path& from, const std::filesystem::path& to);
// Process-wide; set only while no publishing runs.
void observe_publishing(PublishObserver observer);
// Tells the observer, if any.
void observe(PublishStep step, const std::filesystem::path& from, const std::filesystem::path& to = {});

// Whether flushes are made at all: not in builds with ORVANE_DURABLE_PUBLISH=0,
// which benchmarks use to measure what they cost.
bool durable_publishing();

// A file on its way to its name: created by create_temp_file, written, then
// flushed and renamed, or dropped. Removed on every way out that does not
// rename it. Holds nothing when its creation failed.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const std::filesystem::path& dir, const std::string& prefix,
              std::atomic<std::uint64_t>* counter = nullptr, bool read_only = true);
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  ~PendingFile() { discard(); }

  bool is_open() const { return out_.is_open(); }
  // errno of the failed creation, 0 after a successful one.
  int open_error() const { return open_error_; }
  // The file's name; after a failed creation the last name tried.
  const std::filesystem::path& path() const { return path_; }
  // errno kept on failure.
  bool write(const void* data, std::size_t length) { return out_.write_all(data, length); }
  // For writers of their own (DirectWriter).
  const os::File& file() const { return out_.file(); }
  // Asks the system to start writing the bytes to storage now, so that the
  // flush before the rename finds little left to do.
  void start_writeback();
  // The bytes on stable storage, the file closed; on failure the file is
  // removed and `failure` + the system's reason thrown. `destination` is
  // where the file goes, for the observer.
  void make_durable(const std::filesystem::path& destination, const std::string& failure);
  // The same for a caller that must answer a stop while the flush waits for
  // a slow disk: the flush runs on a thread of its own while `poll` runs on
  // this one every few milliseconds. When poll throws, the file loses its
  // name at once, the flush and the close end in the background, and the
  // exception goes on.
  void make_durable_polled(const std::filesystem::path& destination, const std::string& failure,
                           const std::function<void()>& poll);
  // After make_durable: renames the file onto `destination`, replacing
  // whatever is there; on failure the file is removed and `failure` + the
  // system's reason thrown.
  void replace(const std::filesystem::path& destination, const std::string& failure);
  void discard();

 protected:
  // The name is no longer this file's to remove (renamed, or handed on).
  void release() { durable_ = false; }
  bool durable() const { return durable_; }

 private:
  OutputFile out_;
  std::filesystem::path path_;
  int open_error_ = 0;
  bool durable_ = false;  // closed, still to be renamed
};

// The directories whose new entries a call still has to make durable: each
// is flushed once, however many names it gained.
class DirectoryFlushes {
 public:
  void add(const std::filesystem::path& dir) { dirs_.insert(dir); }
  // Flushes and forgets them, on `threads` threads at once (each flush may
  // wait for the disk's cache), deepest first; the first failure in their
  // order throws "Failed to flush directory " + path + reason once all have
  // been tried. A directory that is gone holds nothing to make durable.
  void flush(unsigned threads = 1);
  // The same for a call that is failing already: failures are ignored.
  void flush_quietly(unsigned threads = 1) noexcept;

 private:
  std::set<std::filesystem::path> dirs_;
};

}  // namespace orvane
