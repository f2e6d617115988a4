#include "store/temp_cleaning.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "io/file_io.h"
#include "os/platform.h"
#include "store/object_store.h"
#include "store/remover_marker.h"
#include "store/store_directory.h"

namespace orvane {
namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kFutureLimitTicks = std::uint64_t{86400} * 10000000;

class Cleaner {
 public:
  Cleaner(const std::filesystem::path& objects_dir, std::uint64_t min_age_seconds)
      : objects_dir_(objects_dir), min_age_(min_age_seconds), now_(static_cast<std::int64_t>(os::now_ticks())) {}

  // Removes `name` in `dir` if it is a regular file old enough and, for a
  // remover's marker, held by nobody.
  void remove_if_stale(Directory& dir, const std::filesystem::path& path, const std::string& name,
                       bool marker = false) {
    os::FileInfo info;
    if (!dir.entries().stat_entry(name, info)) {
      if (errno == ENOENT) return;  // gone meanwhile: renamed into place, or another cleaner
      throw_os_error("Cannot stat temporary file: ", os::to_utf8(path / os::from_utf8(name)));
    }
    if (!info.regular || !old_enough(info)) return;
    if (marker && marker_held(objects_dir_, name)) return;
    if (!dir.entries().remove_entry(name)) {
      if (errno == ENOENT) return;
      throw_os_error("Cannot remove temporary file: ", os::to_utf8(path / os::from_utf8(name)));
    }
    count(info);
  }

  // A new-style aside, whatever its age: a dead remover's goes back.
  void settle(Directory& dir, const std::filesystem::path& path, const std::string& name, const std::string& tail,
              const std::string& token) {
    os::FileInfo removed;
    if (settle_aside(dir, path, objects_dir_, name, tail, token, &removed) == Leftover::kRemoved) count(removed);
  }

  CleanedTemps result() const { return result_; }

 private:
  void count(const os::FileInfo& info) {
    ++result_.files;
    result_.bytes += info.size;
  }

  bool old_enough(const os::FileInfo& info) const {
    // Signed, so that a time before 1601 is in the past; the differences
    // in unsigned arithmetic, where they cannot overflow.
    const auto mtime = static_cast<std::int64_t>(info.mtime_ticks);
    // A time this far ahead is no clock skew: such a file would never come of age.
    if (mtime > now_) return static_cast<std::uint64_t>(mtime) - static_cast<std::uint64_t>(now_) > kFutureLimitTicks;
    const std::uint64_t age = static_cast<std::uint64_t>(now_) - static_cast<std::uint64_t>(mtime);
    return age / kTicksPerSecond >= min_age_;
  }

  const std::filesystem::path& objects_dir_;

  std::uint64_t min_age_;
  std::int64_t now_;
  CleanedTemps result_;
};

}  // namespace

CleanedTemps clean_temp_files(const std::string& objects_dir_text, std::uint64_t min_age_seconds,
                              const CallProgress& progress) {
  const std::filesystem::path objects_dir = native_path(objects_dir_text);
  Directory root;
  if (!root.open(objects_dir)) {
    // A missing store holds no temporary files; a file where the store or a
    // directory above it should be is an error, as it is for staging.
    if (errno == ENOENT) return {};
    throw_os_error("Cannot open objects directory: ", objects_dir_text);
  }

  Cleaner cleaner(objects_dir, min_age_seconds);
  std::string name;
  while (root.next(objects_dir, name)) {
    progress.poll();
    if (starts_with(name, kStageTempPrefix) || starts_with(name, kChunkTempPrefix)) {
      cleaner.remove_if_stale(root, objects_dir, name);
      continue;
    }
    if (starts_with(name, kRemoverMarkerPrefix)) {
      cleaner.remove_if_stale(root, objects_dir, name, true);
      continue;
    }
    if (!is_shard_name(name)) continue;
    const std::filesystem::path shard_path = objects_dir / name;
    Directory shard;
    if (!shard.open_in(root, name)) {
      // Not a directory, a symbolic link, or removed by a cleaner meanwhile.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      throw_os_error("Cannot read directory: ", os::to_utf8(shard_path));
    }
    std::string entry;
    std::string tail;
    std::string token;
    while (shard.next(shard_path, entry)) {
      progress.poll();
      if (!starts_with(entry, kObjectTempPrefix)) continue;
      if (parse_aside(entry, tail, token)) {
        cleaner.settle(shard, shard_path, entry, tail, token);
      } else {
        cleaner.remove_if_stale(shard, shard_path, entry);
      }
    }
  }
  return cleaner.result();
}

}  // namespace orvane
