#include "io/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvane {

std::filesystem::path native_path(const std::string& path_text) {
  if (path_text.find('\0') != std::string::npos) {
    throw std::invalid_argument("embedded null byte in path");
  }
  return std::filesystem::path(path_text);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) {
    // A too-long name cannot name anything: treat it like not found.
    if (ec == std::errc::filename_too_long) return false;
    throw std::filesystem::filesystem_error("exists", path, ec);
  }
  return exists;
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_), error_(other.error_) { other.fd_ = -1; }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    error_ = other.error_;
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
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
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

std::size_t InputFile::read(void* buffer, std::size_t length) {
  auto* out = static_cast<char*>(buffer);
  std::size_t total = 0;
  while (total < length) {
    const ssize_t n = ::read(fd_, out + total, length - total);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error_ = errno;
      break;
    }
  }
  progress_.advance(total);
  return total;
}

std::size_t InputFile::read_at(void* buffer, std::size_t length, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  std::size_t total = 0;
  while (total < length) {
    const ssize_t n = ::pread(fd_, out + total, length - total, static_cast<off_t>(offset + total));
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error_ = errno;
      break;
    }
  }
  return total;
}

bool InputFile::seek(std::uint64_t offset) {
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1);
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

std::string read_error_message(const std::string& path_text, int error) {
  return "Read error in file: " + path_text + ": " + std::strerror(error);
}

}  // namespace orvane
