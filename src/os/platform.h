// Everything the module asks of the operating system. One implementation
// file per platform family: platform_posix.cc (Linux, macOS) and
// platform_win32.cc. Failures leave an errno value in errno on every
// platform, so messages and the Python exception classes do not depend on it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace orvane::os {

struct FileInfo {
  std::uint64_t size = 0;
  // Last write, in 100 ns ticks since 1601-01-01 UTC (wrapping below 1601).
  std::uint64_t mtime_ticks = 0;
  // Together name the file, whatever path reached it.
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  bool regular = false;
  bool directory = false;
  // The link itself, from a look that does not follow links.
  bool symlink = false;
  // A pipe, FIFO or socket: its size is known only once it has been read.
  bool stream = false;
};

inline bool same_file(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.file_id == b.file_id; }

// 100 ns ticks since 1601 of a time given as seconds and nanoseconds since 1970.
inline std::uint64_t file_time_ticks(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ull;
  return (static_cast<std::uint64_t>(seconds) + kSecondsFrom1601To1970) * 10000000ull +
         static_cast<std::uint64_t>(nanoseconds / 100);
}

// ---- paths

// UTF-8 path text to a native path. On Windows text that is not UTF-8
// throws std::invalid_argument: it would name some other file.
std::filesystem::path from_utf8(const std::string& text);
// A native path as UTF-8 text, for messages.
std::string to_utf8(const std::filesystem::path& path);

// ---- metadata

// Follows symbolic links.
bool stat_path(const std::filesystem::path& path, FileInfo& info);
// Does not: a link is described as itself.
bool stat_link(const std::filesystem::path& path, FileInfo& info);

// ---- files

class File;
class Mapping;

// Never waits for a FIFO's writer: input that can only be read front to
// back may have no bytes yet (a read fails with EAGAIN) until wait_readable
// says it has. With `follow_links` false, a symbolic link fails with ELOOP.
// Opening a directory may succeed: file_info tells. EISDIR for one on Windows.
File open_read(const std::filesystem::path& path, bool follow_links = true);
// A new file that must not exist yet (EEXIST); read-only for everyone
// but this one when `read_only`, else what open() gives a new file (0666
// less the umask).
File create_exclusive(const std::filesystem::path& path, bool read_only);
// An existing file or a new one, not truncated.
File open_write(const std::filesystem::path& path);

// An open file: it owns its descriptor (a HANDLE on Windows), which no
// caller ever sees, and closes it when it goes away. Made by the open
// functions below; not open when they fail, with errno set.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      discard();
      handle_ = other.handle_;
      other.handle_ = kNoHandle;
    }
    return *this;
  }
  ~File() { discard(); }

  bool is_open() const { return handle_ != kNoHandle; }
  bool file_info(FileInfo& info) const;
  // False if closing reports an error (errno kept); closed either way.
  bool close();
  // Closes without looking at the outcome.
  void discard() {
    if (handle_ != kNoHandle) close();
  }

  // -- reading
  // False for input that can only be read front to back.
  bool seekable() const;
  // A hint that the whole file is read once, front to back.
  void advise_sequential() const;
  // Bytes read, 0 at end of file, -1 on error (EINTR and EAGAIN included).
  std::int64_t read_at(void* buffer, std::size_t length, std::uint64_t offset) const;
  std::int64_t read_next(void* buffer, std::size_t length) const;
  // Waits up to `timeout_ms` for unseekable input to have bytes or an end;
  // false when it has none yet. True also on error: the read tells what it is.
  bool wait_readable(int timeout_ms) const;

  // -- writing
  // Bytes written, -1 on error (EINTR included).
  std::int64_t write(const void* data, std::size_t length) const;
  bool truncate_to_zero() const;
  // The file's data on stable storage.
  bool flush() const;
  // Starts writing the data back now where the system has a way; a hint.
  void start_writeback() const;
  // Writes from now on go from the caller's buffer straight to the device,
  // past the system's cache, where the file system allows it and it saves
  // work (not on a memory file system); `on` false goes back to ordinary
  // writes. Such writes need buffer address, file offset and length aligned
  // to kDirectWriteAlign, and may still fail with EINVAL where the device
  // wants more. False when the file stays as it was.
  bool set_direct_writes(bool on) const;
  // Whether set_direct_writes(true) may take: not on a memory file system,
  // nor where the system has no such writes. Switches nothing.
  bool direct_writes_possible() const;

  // -- locks
  // A lock on the whole file, taken without waiting and held by this open
  // file, not by the process: another open of the file in this process
  // conflicts with it too, and the system drops it when the process dies.
  // False with EAGAIN while a conflicting lock is held, with another errno
  // where the file system has no such locks. An exclusive lock needs a file
  // open for writing on POSIX.
  bool try_lock(bool exclusive) const;
  void unlock() const;
  // Sets the file's modification (and access) time to now: the file
  // system's own now where it keeps one apart from this host's clock (a
  // network file system's server), the system's clock elsewhere.
  bool set_times_to_now() const;

 private:
  // A file descriptor, or a HANDLE on Windows.
  using Handle = std::intptr_t;
  static constexpr Handle kNoHandle = -1;
  explicit File(Handle handle) : handle_(handle) {}
  friend File open_read(const std::filesystem::path& path, bool follow_links);
  friend File create_exclusive(const std::filesystem::path& path, bool read_only);
  friend File open_write(const std::filesystem::path& path);
  friend Mapping map_copy_on_write(const File& file, std::uint64_t size);

  Handle handle_ = kNoHandle;
};

inline constexpr std::size_t kDirectWriteAlign = 4096;

// The directory's entries on stable storage; a file system that cannot
// flush a directory counts as done.
bool flush_directory(const std::filesystem::path& dir);

// ---- names

// Sets the modification (and access) time of the entry at `path` to the
// file system's now. A symbolic link there is set itself, never the file it
// names.
bool touch(const std::filesystem::path& path);

// Replaces `to` if it exists, also a read-only file.
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Also a read-only file.
bool remove_file(const std::filesystem::path& path);
// Whether `path` is on a file system held in memory (tmpfs, ramfs), where a
// write is a copy and a flush costs nothing. False where that is unknown.
bool in_memory_file_system(const std::filesystem::path& path);
// Whether `path` is on a network or FUSE file system (NFS, CIFS, FUSE,
// Lustre, GPFS, CephFS, ...), where another host's client may go on seeing
// a name or a time for a while after it changed. False where that is unknown.
bool shared_file_system(const std::filesystem::path& path);
// Removes the file at `path`, which `file` holds open (or held), and closes
// `file`. Where a name can go while the file is open, a large file's blocks
// are freed off the calling thread: on a device that discards freed blocks
// that takes seconds per GiB, and the caller is answering a failure or
// Ctrl-C. Without the name nothing is left behind if the process ends first.
void remove_open_file(File& file, const std::filesystem::path& path);
// The file-system library's failure for "create_directories" on error.
void create_directories(const std::filesystem::path& path);
bool create_directories(const std::filesystem::path& path, std::error_code& ec);

// A directory read entry by entry. Entries are reached through the open
// directory where the system allows it, so a concurrent rename of a
// directory above cannot redirect a removal.
class Directory {
 public:
  Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  bool open(const std::filesystem::path& path);
  // Entry `name` of `parent`; ENOTDIR or ELOOP when it is not a directory
  // or is a symbolic link.
  bool open_in(Directory& parent, const std::string& name);
  // The next name other than "." and "..". False at the end with errno 0,
  // or on a read error with its errno.
  bool next(std::string& name);
  // Does not follow a symbolic link: a link is neither regular nor a directory.
  bool stat_entry(const std::string& name, FileInfo& info);
  bool remove_entry(const std::string& name);
  // Renames entry `from` to `to` in this directory, replacing `to`.
  bool rename_entry(const std::string& from, const std::string& to);
  // The same where `to` does not exist; EEXIST, and nothing renamed, where
  // it does.
  bool rename_entry_no_replace(const std::string& from, const std::string& to);

  struct State;  // the implementation's

 private:
  std::unique_ptr<State> state_;
};

// Now, in the ticks of FileInfo::mtime_ticks.
std::uint64_t now_ticks();

// ---- errors

// errno value of an error code of the file-system library.
int errno_of(const std::error_code& ec);
// The system's text for an errno value.
std::string error_text(int error);

// ---- process

std::int64_t process_id();
// 64 bits from the system's random source, for names that no other process
// on any host picks; false when the source failed (errno set).
bool random_u64(std::uint64_t& value);
// Handlers around fork(); nothing to do on a system without fork. False
// when they could not be registered.
bool at_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)());
// CPUs this process may run on: those its affinity allows, fewer where a
// cgroup CPU quota (as in a container) allows fewer, the quota rounded up.
// 0 when the system does not say.
std::uint32_t usable_cpu_count();
// Returns freed heap pages to the system where its allocator keeps them.
void trim_heap();

// The unwind that ends a thread from outside (pthread_exit): it must pass
// through catch (...) handlers untouched.
#ifdef __GLIBCXX__
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};
#endif

// ---- mappings

// Pages of the process's address space, released when the Mapping goes.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), of_file_(other.of_file_) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      of_file_ = other.of_file_;
    }
    return *this;
  }
  ~Mapping() { release(); }

  // Null when nothing is mapped: a failure, or size 0.
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  friend Mapping map_copy_on_write(const File& file, std::uint64_t size);
  friend Mapping map_anonymous(std::uint64_t size);
  Mapping(std::uint8_t* data, std::size_t size, bool of_file) : data_(data), size_(size), of_file_(of_file) {}
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool of_file_ = false;
};

// Whether `size` bytes fit in the address space; ENOMEM in errno otherwise.
inline bool fits_address_space(std::uint64_t size) {
  if (size > SIZE_MAX) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// The first `size` bytes of `file`, opened for reading, readable and
// writable: a write copies the page for this process alone and never
// reaches the file, whose bytes the mapping keeps even once its name is
// gone. Nothing mapped on failure, with errno set (ENOMEM for a size the
// address space cannot hold); nothing either for size 0, which needs no pages.
Mapping map_copy_on_write(const File& file, std::uint64_t size);
// `size` bytes of zeroed memory of the process's own, in whole pages that
// the system provides only once they are touched.
Mapping map_anonymous(std::uint64_t size);
// Whether the system has `size` bytes of free memory in whole huge pages:
// asked for when it has not, they make each fault compact memory first,
// which costs far more than the faults they save.
bool huge_pages_free(std::uint64_t size);
// Asks for huge pages for such memory, one fault each instead of one per
// page; only a hint, where the system has no such call nothing happens.
void advise_huge_pages(std::uint8_t* at, std::size_t size);
// Makes the pages holding [at, at + size) of such memory present at once,
// cheaper than a fault per page when they are about to be written; only a
// hint, where the system has no such call nothing happens.
void prefault(std::uint8_t* at, std::size_t size);

}  // namespace orvane::os
