#include "store/object_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#ifndef ORVANE_DURABLE_PUBLISH
#define ORVANE_DURABLE_PUBLISH 1
#endif

namespace orvane {
namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// For the check after a failed rename: any doubt counts as absent, so the
// caller gets the rename's own error rather than a later one.
bool entry_exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Renames temp onto final. On failure removes temp and tells whether another
// writer's object is there now; otherwise throws with the system message.
bool rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& final_path,
                       const std::string& id) {
  if (::rename(temp.c_str(), final_path.c_str()) == 0) return true;
  const int err = errno;
  remove_quietly(temp);
  if (entry_exists_quietly(final_path)) return false;
  throw std::runtime_error("Failed to publish object " + id + ": " + std::system_category().message(err));
}

}  // namespace

std::filesystem::path object_path(const std::filesystem::path& objects_dir, const std::string& id) {
  return objects_dir / id.substr(0, 2) / id.substr(2);
}

TempFile create_temp_file(const std::filesystem::path& dir, const std::string& prefix,
                          std::atomic<std::uint64_t>* counter) {
  static std::atomic<std::uint64_t> collisions{0};
  TempFile temp;
  for (bool first = true;; first = false) {
    // The clock alone can repeat across threads and processes; O_EXCL is
    // what makes the file ours, the suffix only picks a fresh name.
    std::string name = prefix + std::to_string(steady_ns());
    if (counter != nullptr) {
      name += "." + std::to_string(counter->fetch_add(1));
    } else if (!first) {
      name += "." + std::to_string(collisions.fetch_add(1));
    }
    temp.path = dir / name;
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (temp.fd >= 0 || errno != EEXIST) return temp;
  }
}

bool sync_and_close(int fd) {
  // Without the flush a power loss after the rename could leave a short object.
  const bool synced = !ORVANE_DURABLE_PUBLISH || ::fdatasync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return synced && closed;
}

bool publish_object(const std::filesystem::path& objects_dir, const std::string& id, const void* data,
                    std::size_t size) {
  const std::filesystem::path final_path = object_path(objects_dir, id);
  if (path_exists(final_path)) return false;
  const std::filesystem::path dir = final_path.parent_path();
  std::filesystem::create_directories(dir);

  TempFile temp = create_temp_file(dir, "rest.tmp.");
  if (temp.fd < 0) throw std::runtime_error("Cannot open temp object for write: " + temp.path.string());
  const bool written = size == 0 || write_all(temp.fd, data, size);
  const bool closed = sync_and_close(temp.fd);
  if (!written || !closed) {
    remove_quietly(temp.path);
    throw std::runtime_error("Failed writing object " + id);
  }
  return rename_into_place(temp.path, final_path, id);
}

bool commit_object_file(const std::filesystem::path& temp_file, const std::string& id,
                        const std::filesystem::path& objects_dir) {
  try {
    const std::filesystem::path final_path = object_path(objects_dir, id);
    if (path_exists(final_path)) {
      remove_quietly(temp_file);
      return false;
    }
    std::filesystem::create_directories(final_path.parent_path());
    return rename_into_place(temp_file, final_path, id);
  } catch (...) {
    // Nothing else will ever find the file under its temporary name.
    remove_quietly(temp_file);
    throw;
  }
}

}  // namespace orvane
