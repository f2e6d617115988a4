/*
 * Turns path text into native paths, opens and measures inputs, reads them at offsets or front to
 * back, and finishes output files. An input is usually looked up first, then opened, then read in
 * pieces through a reader that holds only a reference to the open file and its place in the range.
 * Failures travel as errno or a stored error code at the lower level, and become exceptions
 * carrying the path text in the helpers that look up and open inputs.
 */
#include "io/file_io.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace orvane {

std::filesystem::path native_path(const std::string& path_text) {
  if (path_text.find('\0') != std::string::npos) {
    throw std::invalid_argument("embedded null byte in path");
  }
  return os::from_utf8(path_text);
}

bool stat_if_exists(const std::filesystem::path& path, os::FileInfo& info, bool follow_links) {
  if (follow_links ? os::stat_path(path, info) : os::stat_link(path, info)) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return false;
  throw std::filesystem::filesystem_error("exists", path, std::error_code(err, std::generic_category()));
}

bool path_exists(const std::filesystem::path& path) {
  os::FileInfo info;
  return stat_if_exists(path, info);
}

// The progress and stop handles move along with the file, so the moved-from object no longer
// reports to a call or stops with it.
InputFile::InputFile(InputFile&& other) noexcept
    : file_(std::move(other.file_)),
      error_(other.error_),
      seekable_(other.seekable_),
      position_(other.position_),
      info_(other.info_),
      progress_(std::move(other.progress_)),
      stop_(std::move(other.stop_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    file_ = std::move(other.file_);
    error_ = other.error_;
    seekable_ = other.seekable_;
    position_ = other.position_;
    info_ = other.info_;
    progress_ = std::move(other.progress_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

InputFile::~InputFile() { close(); }

// The file stays in a local until its checks pass, so a failed open leaves this object closed. A
// descriptor that cannot be described fails with its own errno, a directory with EISDIR.
bool InputFile::open(const std::filesystem::path& path, bool follow_links) {
  close();
  error_ = 0;
  os::File file = os::open_read(path, follow_links);
  if (!file.is_open()) return false;
  const int err = !file.file_info(info_) ? errno : info_.directory ? EISDIR : 0;
  if (err != 0) {
    file.discard();
    // Set again after the discard, which may change errno.
    errno = err;
    return false;
  }
  file_ = std::move(file);
  seekable_ = file_.seekable();
  position_ = 0;
  return true;
}

void InputFile::close() { file_.discard(); }

void InputFile::advise_sequential() {
  if (file_.is_open()) file_.advise_sequential();
}

// Waits in 20 ms slices to look for a stop between them; without a stop_with handle it waits as
// long as the input stays silent.
bool InputFile::wait_for_input() {
  // Short enough for the calling thread's 100 ms.
  constexpr int kWaitMs = 20;
  for (;;) {
    if (stop_.stopped()) return false;
    if (file_.wait_readable(kWaitMs)) return true;  // the read tells what it is
  }
}

// A short count alone does not tell the end of file from a failure: the caller must look at
// error(), which a later successful read does not clear and only open resets.
std::size_t InputFile::read_at(void* buffer, std::size_t length, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  std::size_t total = 0;
  if (!seekable_ && offset != position_) {
    error_ = ESPIPE;
    return 0;
  }
  while (total < length) {
    if (!seekable_ && !wait_for_input()) {
      error_ = ECANCELED;
      break;
    }
    const std::int64_t n = seekable_ ? file_.read_at(out + total, length - total, offset + total)
                                     : file_.read_next(out + total, length - total);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Opened without waiting, and nothing written yet.
      if (!wait_for_input()) {
        error_ = ECANCELED;
        break;
      }
    } else if (errno != EINTR) {
      error_ = errno;
      break;
    }
  }
  position_ += total;
  // Comes last because it may throw CallStopped; position_ then already counts the bytes taken
  // from the input.
  progress_.advance(total);
  return total;
}

std::filesystem::path existing_input(const std::string& path_text, os::FileInfo& info) {
  std::filesystem::path path = native_path(path_text);
  if (!stat_if_exists(path, info)) throw OsError("File not found: " + path_text, ENOENT, path_text);
  return path;
}

std::filesystem::path existing_input(const std::string& path_text) {
  os::FileInfo info;
  return existing_input(path_text, info);
}

InputFile open_input(const std::filesystem::path& path, const std::string& path_text) {
  InputFile file;
  if (!file.open(path)) {
    // Saved before the message is built, since allocating may change errno.
    const int err = errno;
    throw OsError("Cannot open file: " + path_text, err, path_text);
  }
  return file;
}

InputFile open_input(const std::string& path_text) { return open_input(existing_input(path_text), path_text); }

std::uint64_t sized_input(const std::filesystem::path& path, const os::FileInfo& info, const std::string& path_text) {
  if (info.stream) throw std::runtime_error("Cannot seek in file: " + path_text);
  if (info.regular) return info.size;
  // Whatever else it is, the file-system library says what is wrong with it.
  return std::filesystem::file_size(path);
}

std::size_t PieceReader::read(void* to) {
  const std::size_t want = next_size();
  const std::size_t got = file_.read_at(to, want, offset_);
  offset_ += got;
  // A short read ends the range whatever was left. With kToEnd, 2,500,000 bytes arrive as
  // 1,048,576, 1,048,576 and 402,848, and the last sets left_ to 0; a file of exactly 1,048,576
  // bytes needs a second read that returns 0.
  left_ = got < want ? 0 : left_ - got;
  return got;
}

bool write_all(const os::File& file, const void* data, std::size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const std::int64_t n = file.write(p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The close runs even after a failed flush, and errno is restored afterwards because the close may
// have overwritten the flush's error.
bool OutputFile::sync_and_close(bool flush) {
  int err = 0;
  if (flush && !file_.flush()) err = errno;
  if (!close() && err == 0) err = errno;
  if (err != 0) errno = err;
  return err == 0;
}

std::string read_error_message(const std::string& path_text, int error) {
  return "Read error in file: " + path_text + ": " + std::strerror(error);
}

OsError read_error(const std::string& path_text, int error) {
  return OsError(read_error_message(path_text, error), error, path_text);
}

}  // namespace orvane
