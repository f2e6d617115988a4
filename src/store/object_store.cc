#include "store/object_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#ifndef ORVANE_DURABLE_PUBLISH
#define ORVANE_DURABLE_PUBLISH 1
#endif

namespace orvane {
namespace {

// A store cleaner may remove an empty shard directory between its creation
// and our use of it; that many tries, then the failure stands.
constexpr int kShardAttempts = 5;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// For the check after a failed rename: any doubt counts as absent, so the
// caller gets the rename's own error rather than a later one.
bool object_present_quietly(const std::filesystem::path& p, std::uint64_t size) {
  try {
    return object_present(p, size);
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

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
                       const std::string& id, std::uint64_t size) {
  for (int attempt = 1;; ++attempt) {
    if (::rename(temp.c_str(), final_path.c_str()) == 0) return true;
    const int err = errno;
    // The temporary file still there means the shard directory went away.
    if (err == ENOENT && attempt < kShardAttempts && entry_exists_quietly(temp)) {
      std::error_code ec;
      std::filesystem::create_directories(final_path.parent_path(), ec);
      if (!ec) continue;
    }
    remove_quietly(temp);
    if (object_present_quietly(final_path, size)) return false;
    throw std::runtime_error("Failed to publish object " + id + ": " + std::system_category().message(err));
  }
}

}  // namespace

std::filesystem::path object_path(const std::filesystem::path& objects_dir, const std::string& id) {
  return objects_dir / id.substr(0, 2) / id.substr(2);
}

bool object_present(const std::filesystem::path& final_path, std::uint64_t size) {
  struct stat st;
  if (::stat(final_path.c_str(), &st) != 0) {
    const int err = errno;
    // As path_exists: not found, a file where a directory should be, or a
    // name too long to name anything.
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return false;
    throw std::filesystem::filesystem_error("exists", final_path, std::error_code(err, std::generic_category()));
  }
  return !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) == size;
}

std::string with_reason(const std::string& message, int error) {
  return message + ": " + std::system_category().message(error);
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
    // Read-only from birth: a write through a hard link or a careless open
    // must not change a stored object.
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (temp.fd >= 0 || errno != EEXIST) return temp;
  }
}

OwnedTempFile::OwnedTempFile(TempFile file) { reset(std::move(file)); }

void OwnedTempFile::reset(TempFile file) {
  discard();
  file_ = std::move(file);
  // A failed creation leaves a name that is not ours to remove.
  if (file_.fd < 0) file_.path.clear();
}

bool OwnedTempFile::sync_and_close() { return orvane::sync_and_close(std::exchange(file_.fd, -1)); }

void OwnedTempFile::discard() {
  if (file_.fd >= 0) ::close(std::exchange(file_.fd, -1));
  if (!file_.path.empty()) remove_quietly(std::exchange(file_.path, {}));
}

std::filesystem::path OwnedTempFile::release() { return std::exchange(file_.path, {}); }

bool sync_and_close(int fd) {
  // Without the flush a power loss after the rename could leave a short object.
  int err = 0;
  if (ORVANE_DURABLE_PUBLISH && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) errno = err;
  return err == 0;
}

bool publish_object(const std::filesystem::path& objects_dir, const std::string& id, const void* data,
                    std::size_t size) {
  const std::filesystem::path final_path = object_path(objects_dir, id);
  if (object_present(final_path, size)) return false;
  const std::filesystem::path dir = final_path.parent_path();

  TempFile created;
  for (int attempt = 1;; ++attempt) {
    std::filesystem::create_directories(dir);
    created = create_temp_file(dir, kObjectTempPrefix);
    if (created.fd >= 0 || errno != ENOENT || attempt == kShardAttempts) break;
  }
  if (created.fd < 0) {
    throw std::runtime_error(with_reason("Cannot open temp object for write: " + created.path.string(), errno));
  }
  OwnedTempFile temp(std::move(created));
  if ((size > 0 && !temp.write_all(data, size)) || !temp.sync_and_close()) {
    const int err = errno;
    temp.discard();
    throw std::runtime_error(with_reason("Failed writing object " + id, err));
  }
  return rename_into_place(temp.release(), final_path, id, size);
}

bool commit_object_file(const std::filesystem::path& temp_file, const std::string& id,
                        const std::filesystem::path& objects_dir, std::uint64_t size) {
  try {
    const std::filesystem::path final_path = object_path(objects_dir, id);
    if (object_present(final_path, size)) {
      remove_quietly(temp_file);
      return false;
    }
    std::filesystem::create_directories(final_path.parent_path());
    return rename_into_place(temp_file, final_path, id, size);
  } catch (...) {
    // Nothing else will ever find the file under its temporary name.
    remove_quietly(temp_file);
    throw;
  }
}

}  // namespace orvane
