/*
 * Takes an entry out of a directory in two steps that share only the aside's name: one rename
 * moves it aside, then a look at it there ends in removal or a rename back. The one-call form runs
 * both steps in a row, while a caller with many entries can run them apart, waiting in between and
 * handing undecided asides to the put-back loop if it stops early. ENOENT counts as an outcome
 * rather than an error throughout the two steps.
 */
#include "store/entry_removal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "os/os_error.h"
#include "store/object_store.h"

namespace orvane {

std::string set_aside(Directory& dir, const std::filesystem::path& dir_path, const std::string& name,
                      RemoverMarker& marker) {
  // A name the next collector or cleaner puts back if this process dies
  // before it has decided.
  std::string aside = aside_name(name, marker.token());
  if (!dir.entries().rename_entry(name, aside)) {
    if (errno == ENOENT) return {};
    throw_os_error("Cannot remove object: ", os::to_utf8(dir_path / os::from_utf8(name)));
  }
  return aside;
}

Removal decide_aside(Directory& dir, const std::filesystem::path& dir_path, const std::string& name,
                     const std::string& aside, const std::function<bool(const os::FileInfo&)>& qualifies,
                     os::FileInfo* removed) {
  os::FileInfo info;
  const bool seen = dir.entries().stat_entry(aside, info);
  // Taken by a cleaner that found this call's marker free: it put it back.
  if (!seen && errno == ENOENT) return Removal::kGone;
  // A look that failed for a reason other than ENOENT also skips this branch, so an entry that
  // could not be examined is renamed back, not removed.
  if (seen && qualifies(info)) {
    if (!dir.entries().remove_entry(aside)) {
      // Saved at once, because the rename back and the string building below may change errno
      // before the throw.
      const int err = errno;
      if (err == ENOENT) return Removal::kGone;
      // Left under its own name rather than under a temporary one.
      dir.entries().rename_entry(aside, name);
      const std::string path_text = os::to_utf8(dir_path / os::from_utf8(name));
      throw_os_error("Cannot remove object: " + path_text, err, path_text);
    }
    // Filled in only on an actual removal; for kKept and kGone the caller's value stays untouched.
    if (removed != nullptr) *removed = info;
    return Removal::kRemoved;
  }
  if (!dir.entries().rename_entry(aside, name)) {
    const int err = errno;
    if (err == ENOENT) return Removal::kGone;
    const std::string aside_text = os::to_utf8(dir_path / os::from_utf8(aside));
    const std::string path_text = os::to_utf8(dir_path / os::from_utf8(name));
    throw_os_error("Cannot put back object " + path_text + " from " + aside_text, err, aside_text, path_text);
  }
  return Removal::kKept;
}

Removal remove_entry_if(Directory& dir, const std::filesystem::path& dir_path, const std::string& name,
                        RemoverMarker& marker, const std::function<bool(const os::FileInfo&)>& qualifies,
                        os::FileInfo* removed) {
  const std::string aside = set_aside(dir, dir_path, name, marker);
  if (aside.empty()) return Removal::kGone;
  return decide_aside(dir, dir_path, name, aside, qualifies, removed);
}

void put_back_quietly(const std::filesystem::path& objects_dir, const std::vector<PendingAside>& asides) noexcept {
  // An exception ends the whole loop, whereas a failed open or rename skips just that one aside.
  try {
    std::optional<Directory> dir;
    std::string open_shard;
    for (const PendingAside& a : asides) {
      // Neighbours in the same shard share one open directory. After a failed open, dir is empty,
      // so the next aside tries again even if its shard is the same.
      if (!dir || a.shard != open_shard) {
        dir.emplace();
        open_shard = a.shard;
        if (!dir->open(objects_dir / a.shard)) {
          dir.reset();
          continue;
        }
      }
      // Only EEXIST, the name being taken, goes on to the removal; after any other failure the
      // aside may be the sole copy, so it stays.
      if (dir->entries().rename_entry_no_replace(a.aside, a.name) || errno != EEXIST) continue;
      dir->entries().remove_entry(a.aside);
    }
  } catch (...) {
  }
}

void wait_settled(double seconds, const std::function<void()>& poll) {
  using Clock = std::chrono::steady_clock;
  // Longer than any cache keeps a name; and the clock's range is finite.
  constexpr double kLongest = 1e9;
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::min(std::max(seconds, 0.0), kLongest)));
  // Zero or negative seconds return without a poll. Each sleep is capped by the time left, so 25
  // ms is slept as roughly 10, 10 and 5.
  for (Clock::time_point now; (now = Clock::now()) < until;) {
    poll();
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), until - now));
  }
}

}  // namespace orvane
