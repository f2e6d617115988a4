// Reading a store's directories: its shard names and entries relative to an
// open directory, as maintenance calls walk them.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>

#include "os/os_error.h"
#include "os/platform.h"

namespace orvane {

inline bool starts_with(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

inline bool is_shard_name(const std::string& name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return name.size() == 2 && hex(name[0]) && hex(name[1]);
}

// Entries are handled through the open directory, so a concurrent rename of
// the store cannot redirect a removal.
class Directory {
 public:
  bool open(const std::filesystem::path& path) { return dir_.open(path); }
  bool open_in(Directory& parent, const std::string& name) { return dir_.open_in(parent.dir_, name); }
  os::Directory& entries() { return dir_; }
  // Next entry, false at the end; throws on a read error.
  bool next(const std::filesystem::path& path, std::string& name) {
    if (dir_.next(name)) return true;
    if (errno != 0) throw_os_error("Cannot read directory: ", os::to_utf8(path));
    return false;
  }

 private:
  os::Directory dir_;
};

}  // namespace orvane
