// Reading a store's directories: its shard names and entries relative to an
// open directory, as maintenance calls walk them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "io/os_error.h"
#include "store/object_store.h"

namespace orvane {

inline bool starts_with(const char* name, const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }

inline bool is_shard_name(const char* name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return hex(name[0]) && hex(name[1]) && name[2] == '\0';
}

// `what` + path + the system's text for errno, as the failure of that path.
[[noreturn]] inline void throw_os_error(const char* what, const std::string& path) {
  const int err = errno;
  throw OsError(with_reason(what + path, err), err, path);
}

// An open directory; entries are handled relative to its descriptor, so a
// concurrent rename of the store cannot redirect a removal.
class Directory {
 public:
  explicit Directory(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && dir_ == nullptr) {
      const int err = errno;
      ::close(fd);
      errno = err;
    }
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // Next entry, nullptr at the end; throws on a read error.
  const char* next(const std::filesystem::path& path) {
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        if (errno != 0) throw_os_error("Cannot read directory: ", path.string());
        return nullptr;
      }
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return entry->d_name;
    }
  }

 private:
  DIR* dir_;
};

inline int open_directory(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace orvane
