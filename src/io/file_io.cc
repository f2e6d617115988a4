#include "io/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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
  return std::filesystem::path(path_text);
}

bool stat_if_exists(const std::filesystem::path& path, struct stat& st) {
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return false;
  throw std::filesystem::filesystem_error("exists", path, std::error_code(err, std::generic_category()));
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return stat_if_exists(path, st);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(other.fd_),
      error_(other.error_),
      seekable_(other.seekable_),
      position_(other.position_),
      info_(other.info_),
      progress_(std::move(other.progress_)),
      stop_(std::move(other.stop_)) {
  other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    error_ = other.error_;
    seekable_ = other.seekable_;
    position_ = other.position_;
    info_ = other.info_;
    progress_ = std::move(other.progress_);
    stop_ = std::move(other.stop_);
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::filesystem::path& path) {
  close();
  error_ = 0;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const int err = ::fstat(fd, &info_) != 0 ? errno : S_ISDIR(info_.st_mode) ? EISDIR : 0;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return false;
  }
  fd_ = fd;
  seekable_ = ::lseek(fd, 0, SEEK_CUR) >= 0;
  position_ = 0;
  return true;
}

void InputFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void InputFile::advise_sequential() {
  if (fd_ >= 0) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool InputFile::wait_for_input() {
  // Short enough for the calling thread's 100 ms.
  constexpr int kWaitMs = 20;
  struct pollfd ready = {fd_, POLLIN, 0};
  for (;;) {
    if (stop_.stopped()) return false;
    const int n = ::poll(&ready, 1, kWaitMs);
    if (n > 0 || (n < 0 && errno != EINTR)) return true;  // the read tells what it is
  }
}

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
    const ssize_t n = seekable_ ? ::pread(fd_, out + total, length - total, static_cast<off_t>(offset + total))
                                : ::read(fd_, out + total, length - total);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error_ = errno;
      break;
    }
  }
  position_ += total;
  progress_.advance(total);
  return total;
}

std::filesystem::path existing_input(const std::string& path_text) {
  std::filesystem::path path = native_path(path_text);
  if (!path_exists(path)) throw OsError("File not found: " + path_text, ENOENT, path_text);
  return path;
}

InputFile open_input(const std::filesystem::path& path, const std::string& path_text) {
  InputFile file;
  if (!file.open(path)) {
    const int err = errno;
    throw OsError("Cannot open file: " + path_text, err, path_text);
  }
  return file;
}

InputFile open_input(const std::string& path_text) { return open_input(existing_input(path_text), path_text); }

std::uint64_t sized_input(const std::filesystem::path& path, const std::string& path_text) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    throw std::runtime_error("Cannot seek in file: " + path_text);
  }
  return std::filesystem::file_size(path);
}

std::size_t PieceReader::read(void* to) {
  const std::size_t want = next_size();
  const std::size_t got = file_.read_at(to, want, offset_);
  offset_ += got;
  left_ = got < want ? 0 : left_ - got;
  return got;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool write_all(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool OutputFile::close() { return ::close(std::exchange(fd_, -1)) == 0; }

bool OutputFile::sync_and_close(bool flush) {
  int err = 0;
  if (flush && ::fdatasync(fd_) != 0) err = errno;
  if (!close() && err == 0) err = errno;
  if (err != 0) errno = err;
  return err == 0;
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string read_error_message(const std::string& path_text, int error) {
  return "Read error in file: " + path_text + ": " + std::strerror(error);
}

OsError read_error(const std::string& path_text, int error) {
  return OsError(read_error_message(path_text, error), error, path_text);
}

}  // namespace orvane
