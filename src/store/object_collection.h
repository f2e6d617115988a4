// Maintenance: removing the objects that nothing needs any more, safely
// beside stagings that may be reusing them at that moment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "io/call_progress.h"

namespace orvane {

// Object ids held as their 32 bytes, sorted: memory in proportion to the
// ids, whatever the store holds.
class ObjectIdSet {
 public:
  // `id` must be 64 lowercase hexadecimal digits (std::invalid_argument
  // naming it otherwise).
  void add(const std::string& id);
  // Room for `count` ids, so that adding them allocates once.
  void reserve(std::size_t count) { ids_.reserve(count); }
  // Sorts and drops repeats; once, before contains.
  void seal();
  // Whether shard name + tail (2 + 62 hexadecimal digits) is one of them.
  bool contains(const std::string& shard, const std::string& tail) const;
  std::size_t size() const { return ids_.size(); }

 private:
  std::vector<std::array<std::uint8_t, 32>> ids_;
};

struct CollectedStore {
  std::uint64_t kept = 0;           // objects in `keep`
  std::uint64_t removed = 0;        // objects removed (with dry_run: to be removed)
  std::uint64_t removed_bytes = 0;  // their bytes
  std::uint64_t young = 0;          // not kept, but modified within min_age_seconds
};

// Removes every object of objects_dir (a regular file named by its id in its
// shard directory) whose id is not in `keep` and whose modification time is
// at least `min_age_seconds` in the past; nothing else: not temporary files,
// foreign files, entries of other kinds, nor shard directories. An object is
// renamed aside first and its time looked at again there, so one that a
// staging freshens meanwhile is put back, not lost; what a dead collector
// left aside in a shard is put back before the shard's objects are looked at.
// With `dry_run` it only counts. Shards go to the worker pool; one shard's
// names are held at a time per worker. A missing objects_dir, or one that is
// not a directory, fails as for clean_temp_files' other failures. Polls
// `progress` at every entry and reports the bytes of the objects looked at.
// An age too large for the clock leaves every object young.
//
// Ages are by the store's clock: the time of a marker file the call makes in
// the store and sets to now (this host's clock where it cannot). Where
// `settle_seconds` (by default settle_seconds_for(objects_dir)) is more than
// 0, every object to remove is first set aside, then, once that long has
// passed since the last was, each is looked at again: a client of a network
// file system may reach an object by its old name for a while after another
// host renamed it, and a staging's freshening through it would be lost. A
// stop or a failure before an aside is decided puts it back.
CollectedStore collect_objects(const std::string& objects_dir_text, const ObjectIdSet& keep,
                               std::uint64_t min_age_seconds, bool dry_run, const CallProgress& progress,
                               std::optional<double> settle_seconds = std::nullopt);

// How long a removal waits between its two looks: none on a local file
// system, kSharedSettleSeconds on a network or FUSE one, where other hosts'
// clients cache names and attributes (NFS for up to 60 s by default).
inline constexpr double kSharedSettleSeconds = 60.0;
double settle_seconds_for(const std::filesystem::path& objects_dir);

}  // namespace orvane
