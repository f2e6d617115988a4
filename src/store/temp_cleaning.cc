#include "store/temp_cleaning.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "io/file_io.h"
#include "store/object_store.h"
#include "store/store_directory.h"

namespace orvane {
namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000;
constexpr std::int64_t kFutureLimitNs = std::int64_t{86400} * 1000000000;

std::int64_t realtime_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Cleaner {
 public:
  explicit Cleaner(std::uint64_t min_age_seconds) : min_age_(min_age_seconds), now_(realtime_ns()) {}

  // Removes `name` in `dir` if it is a regular file old enough.
  void remove_if_stale(Directory& dir, const std::filesystem::path& path, const char* name) {
    struct stat st;
    if (::fstatat(dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;  // gone meanwhile: renamed into place, or another cleaner
      throw_os_error("Cannot stat temporary file: ", (path / name).string());
    }
    if (!S_ISREG(st.st_mode) || !old_enough(st)) return;
    if (::unlinkat(dir.fd(), name, 0) != 0) {
      if (errno == ENOENT) return;
      throw_os_error("Cannot remove temporary file: ", (path / name).string());
    }
    ++result_.files;
    result_.bytes += static_cast<std::uint64_t>(st.st_size);
  }

  CleanedTemps result() const { return result_; }

 private:
  bool old_enough(const struct stat& st) const {
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A time this far ahead is no clock skew: such a file would never come of age.
    if (mtime > now_) return mtime - now_ > kFutureLimitNs;
    return static_cast<std::uint64_t>(now_ - mtime) / kNsPerSecond >= min_age_;
  }

  std::uint64_t min_age_;
  std::int64_t now_;
  CleanedTemps result_;
};

}  // namespace

CleanedTemps clean_temp_files(const std::string& objects_dir_text, std::uint64_t min_age_seconds) {
  const std::filesystem::path objects_dir = native_path(objects_dir_text);
  int fd;
  do {
    fd = ::open(objects_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A missing store holds no temporary files; a file where the store or a
    // directory above it should be is an error, as it is for staging.
    if (errno == ENOENT) return {};
    throw_os_error("Cannot open objects directory: ", objects_dir_text);
  }
  Directory root(fd);
  if (!root.is_open()) throw_os_error("Cannot read directory: ", objects_dir_text);

  Cleaner cleaner(min_age_seconds);
  while (const char* name = root.next(objects_dir)) {
    if (starts_with(name, kStageTempPrefix) || starts_with(name, kChunkTempPrefix)) {
      cleaner.remove_if_stale(root, objects_dir, name);
      continue;
    }
    if (!is_shard_name(name)) continue;
    const std::filesystem::path shard_path = objects_dir / name;
    Directory shard(open_directory(root.fd(), name));
    if (!shard.is_open()) {
      // Not a directory, a symbolic link, or removed by a cleaner meanwhile.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      throw_os_error("Cannot read directory: ", shard_path.string());
    }
    while (const char* entry = shard.next(shard_path)) {
      if (starts_with(entry, kObjectTempPrefix)) cleaner.remove_if_stale(shard, shard_path, entry);
    }
  }
  return cleaner.result();
}

}  // namespace orvane
