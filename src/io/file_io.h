// Paths and raw binary file access shared by every file-reading operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "io/call_progress.h"

namespace orvane {

// Size of every read request.
constexpr std::size_t kReadChunk = 1048576;

// UTF-8 path text to a native path. A NUL byte would silently cut the path
// short at the system call, so it is refused (std::invalid_argument).
std::filesystem::path native_path(const std::string& path_text);

// Existence following symlinks: only not-found counts as absent; any other
// failure throws the file-system error for "exists".
bool path_exists(const std::filesystem::path& path);

// Read-only binary file on a plain descriptor. Tells end of file apart from
// a read error, which std::ifstream cannot.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();

  // False when the path cannot be opened for reading or names a directory.
  bool open(const std::filesystem::path& path);
  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  void close();

  // Hint that the file will be read once from start to end.
  void advise_sequential();
  // Sequential reads from now on count as progress of `progress`'s call;
  // only for a file the calling thread reads.
  void report_to(const CallProgress& progress) { progress_ = progress; }

  // Reads up to `length` bytes from the current position, retrying short
  // reads; returns the bytes delivered, fewer only at end of file or on error.
  std::size_t read(void* buffer, std::size_t length);
  // The same at an absolute offset, leaving the position alone.
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset);
  // Moves the read position; false when the system refuses.
  bool seek(std::uint64_t offset);

  // errno of the last failed read, 0 when every read so far succeeded.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  CallProgress progress_;
};

// Writes all bytes, retrying short writes; false on any write error (errno kept).
bool write_all(int fd, const void* data, std::size_t length);

// Message for a read that failed with `error` (an errno value) on `path_text`.
std::string read_error_message(const std::string& path_text, int error);

}  // namespace orvane
