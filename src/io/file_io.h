// Paths and raw binary file access shared by every file-reading operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "io/call_progress.h"
#include "os/os_error.h"
#include "os/platform.h"

namespace orvane {

// Size of every read request.
constexpr std::size_t kReadChunk = 1048576;

// UTF-8 path text to a native path. A NUL byte would silently cut the path
// short at the system call, so it is refused (std::invalid_argument).
std::filesystem::path native_path(const std::string& path_text);

// One stat, following symlinks unless `follow_links` is false (a link is
// then described as itself). Not found (also a file where a directory
// should be, or a name too long to name anything) is false; any other
// failure throws the file-system error for "exists".
bool stat_if_exists(const std::filesystem::path& path, os::FileInfo& info, bool follow_links = true);
bool path_exists(const std::filesystem::path& path);

// Read-only binary file on a plain descriptor or handle. Tells end of file apart from
// a read error, which std::ifstream cannot. Input that cannot seek (a pipe, a
// FIFO, a terminal) is read sequentially instead of at offsets, so reading it
// once from start to end works the same.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();

  // False when the path cannot be opened for reading or names a directory
  // (errno EISDIR); errno tells why. With `follow_links` false a symbolic
  // link fails with ELOOP. Never waits for a FIFO's writer: its reads do.
  bool open(const std::filesystem::path& path, bool follow_links = true);
  bool is_open() const { return file_.is_open(); }
  // The file as the open found it.
  const os::FileInfo& info() const { return info_; }
  // False for input that can only be read front to back.
  bool seekable() const { return seekable_; }
  void close();

  // Hint that the file will be read once from start to end.
  void advise_sequential();
  // Reads from now on count as progress of `progress`'s call.
  void report_to(const CallProgress& progress) { progress_ = progress; }
  // A sequential read waiting for input that has not come gives up
  // (ECANCELED) once `progress`'s call must stop: a pipe may stay silent.
  void stop_with(const CallProgress& progress) { stop_ = progress; }

  // Reads up to `length` bytes at `offset`, retrying short reads; returns
  // the bytes delivered, fewer only at end of file or on error. Counts as
  // progress once report_to has been called. Input that cannot seek takes
  // only the offset right after the bytes read so far (ESPIPE otherwise).
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset);

  // errno of the last failed read, 0 when every read so far succeeded.
  int error() const { return error_; }
  // For what reads other than read_at do (a mapping of the file).
  const os::File& file() const { return file_; }

 private:
  // Until the input has bytes or its end; false once the call must stop.
  bool wait_for_input();

  os::File file_;
  int error_ = 0;
  bool seekable_ = true;
  std::uint64_t position_ = 0;  // of sequential reads
  os::FileInfo info_;
  CallProgress progress_;
  CallProgress stop_;
};

// The path of an input that must exist: "File not found: " + path_text
// (ENOENT) otherwise.
std::filesystem::path existing_input(const std::string& path_text);
// The same, keeping what the look found in `info` for sized_input.
std::filesystem::path existing_input(const std::string& path_text, os::FileInfo& info);
// Opens an input found by existing_input: "Cannot open file: " + path_text
// when it cannot be read. Tasks that reopen the input of their call use this
// one alone: the call already found the file.
InputFile open_input(const std::filesystem::path& path, const std::string& path_text);
// Both, for calls that have nothing to check in between.
InputFile open_input(const std::string& path_text);
// Size of an input found by existing_input, from the `info` it kept, for
// calls that need it before they read: "Cannot seek in file: " + path_text
// for a pipe, FIFO or socket, whose size is known only once it has been read
// to its end.
std::uint64_t sized_input(const std::filesystem::path& path, const os::FileInfo& info, const std::string& path_text);

// Reads [offset, offset + size) front to back in requests of at most `piece`
// (kReadChunk) bytes; every pass over a file's bytes goes through one of these.
class PieceReader {
 public:
  // Up to the end of the file.
  static constexpr std::uint64_t kToEnd = ~std::uint64_t{0};

  PieceReader(InputFile& file, std::uint64_t offset, std::uint64_t size = kToEnd, std::size_t piece = kReadChunk)
      : file_(file), offset_(offset), left_(size), piece_(piece) {}

  // Bytes the next read asks for; 0 once the range is done.
  std::size_t next_size() const { return static_cast<std::size_t>(left_ < piece_ ? left_ : piece_); }
  // Reads the next piece into `to` (room for next_size() bytes). Fewer bytes
  // than asked only at end of file or on a read error (file.error() tells);
  // the range is then done.
  std::size_t read(void* to);
  bool done() const { return left_ == 0; }
  std::uint64_t offset() const { return offset_; }

 private:
  InputFile& file_;
  std::uint64_t offset_;
  std::uint64_t left_;
  const std::size_t piece_;
};

// Writes all bytes, retrying short writes; false on any write error (errno kept).
bool write_all(const os::File& file, const void* data, std::size_t length);

// Destination file that is always closed, also when a failure unwinds.
class OutputFile {
 public:
  OutputFile() = default;
  explicit OutputFile(os::File file) : file_(std::move(file)) {}

  bool is_open() const { return file_.is_open(); }
  bool write_all(const void* data, std::size_t length) { return orvane::write_all(file_, data, length); }
  // Closes; false if the close reports an error (errno kept).
  bool close() { return file_.close(); }
  // Flushes the data to stable storage (when `flush`) and closes; false if
  // either fails, with errno of the first failure. Closed in every case.
  bool sync_and_close(bool flush);
  // Closes without looking at the outcome.
  void discard() { file_.discard(); }
  // Removes the file at `path`, which this holds or held, and closes it.
  void remove(const std::filesystem::path& path) { os::remove_open_file(file_, path); }
  // For writers of their own (DirectWriter) and checks on the file.
  const os::File& file() const { return file_; }

 private:
  os::File file_;
};

// Message for a read that failed with `error` (an errno value) on `path_text`.
std::string read_error_message(const std::string& path_text, int error);
// The failure to throw for it.
OsError read_error(const std::string& path_text, int error);

}  // namespace orvane
