#include "store/object_verify.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "io/file_io.h"
#include "io/lane_scheduler.h"
#include "io/read_buffer.h"
#include "pool/shared_pool.h"
#include "sha256/sha256.h"
#include "sha256/sha256_multi.h"
#include "store/entry_removal.h"
#include "store/object_collection.h"
#include "store/object_store.h"
#include "store/remover_marker.h"
#include "store/store_directory.h"

namespace orvane {
namespace {

constexpr std::size_t kIdTail = 62;

// The length test inside the loop stops at the 63rd character, so a long name is not read to its
// end. An empty or short name fails the final comparison.
bool is_object_tail(const char* name) {
  std::size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const char c = name[n];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) || n >= kIdTail) return false;
  }
  return n == kIdTail;
}

enum class Outcome : unsigned char { kIntact, kDamaged, kGone };

// Whether the whole of an open file, as it is now, hashes to `id`: for an
// entry that is no longer the one the walk measured.
bool hashes_to(InputFile& file, const std::string& id, const CallProgress& progress) {
  const std::uint64_t size = file.info().size;
  Sha256 hasher;
  const ReadBuffer buffer = make_read_buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadChunk)) + 1);
  for (PieceReader pieces(file, 0, size); !pieces.done();) {
    progress.poll();
    const std::size_t want = pieces.next_size();
    if (pieces.read(buffer.get()) < want) return false;
    hasher.update(buffer.get(), want);
  }
  return file.read_at(buffer.get(), 1, size) == 0 && hasher.final_hex() == id;
}

// How an object came out, and the entry that was looked at (its device,
// inode and size): what a removal must find again.
struct Checked {
  // Intact is the starting value, so only a callback that finds something wrong has to write here.
  Outcome outcome = Outcome::kIntact;
  os::FileInfo entry;
};
using Outcomes = std::vector<Checked>;

// A batch's objects, each opened when its lane takes it.
class ObjectItems : public LaneItems {
 public:
  // The path and the object array are borrowed and must outlive this instance; outcomes_ has one
  // slot per object, at the same index.
  ObjectItems(const std::filesystem::path& objects_dir, const ListedObject* objects, std::size_t count,
              const CallProgress& progress)
      : objects_dir_(objects_dir), objects_(objects), outcomes_(count), progress_(progress) {}

  std::size_t count() const override { return outcomes_.size(); }
  std::uint64_t size(std::size_t item) const override { return objects_[item].size; }
  bool open(unsigned lane, std::size_t item) override {
    const std::filesystem::path path = object_path(objects_dir_, objects_[item].id);
    InputFile& file = files_[lane];
    file = InputFile();
    // The entry may have been replaced since the walk: never follow a link,
    // never wait for a FIFO's writer, and read nothing but a regular file.
    Checked& checked = outcomes_[item];
    if (!file.open(path, false)) {
      const int err = errno;
      if (err == ENOENT) {
        checked.outcome = Outcome::kGone;  // nothing left to check
        return false;
      }
      // A link (ELOOP), a directory, a socket (ENXIO).
      if (err != ELOOP && err != EISDIR && err != ENXIO) {
        const std::string path_text = os::to_utf8(path);
        throw_os_error("Cannot open file: " + path_text, err, path_text);
      }
      checked.outcome = Outcome::kDamaged;
      if (!os::stat_link(path, checked.entry)) checked.entry = os::FileInfo();
      return false;
    }
    checked.entry = file.info();
    if (!file.info().regular) {
      file.close();
      checked.outcome = Outcome::kDamaged;
      return false;
    }
    if (file.info().size != objects_[item].size) {
      // Replaced since the walk, by a copy staged over a damaged one or by
      // damage: a verdict on the walk's size would be about another file.
      if (hashes_to(file, objects_[item].id, progress_))
        checked.outcome = Outcome::kIntact;
      else
        checked.outcome = Outcome::kDamaged;
      file.close();
      return false;
    }
    file.report_to(progress_);
    return true;
  }
  bool read(unsigned lane, std::uint8_t* to, std::size_t length, std::uint64_t offset) override {
    return files_[lane].read_at(to, length, offset) == length;
  }
  void hashed(unsigned lane, std::size_t item, std::string&& hex) override {
    // Longer than at the walk counts as damaged too: objects never change.
    std::uint8_t extra;
    const bool longer = files_[lane].read_at(&extra, 1, objects_[item].size) != 0;
    if (longer || hex != objects_[item].id) outcomes_[item].outcome = Outcome::kDamaged;
  }
  bool cut_short(std::size_t item) override {
    // Shorter than at the walk, or unreadable.
    outcomes_[item].outcome = Outcome::kDamaged;
    return false;
  }

  Outcomes& outcomes() { return outcomes_; }

 private:
  const std::filesystem::path& objects_dir_;
  const ListedObject* objects_;
  Outcomes outcomes_;
  // One open file per lane, replaced whenever the lane takes its next item.
  InputFile files_[kMaxLanes];
  CallProgress progress_;
};

// Removes the damaged entries (sorted by id) that are regular files or links,
// each only while it is the very entry found damaged: same device, inode and
// size. The ids removed. A directory, a FIFO or a socket is left for the
// store's owner.
std::vector<std::string> remove_entries(const std::filesystem::path& objects_dir,
                                        const std::vector<ListedEntry>& damaged, const CallProgress& progress,
                                        double settle) {
  std::vector<std::string> removed;
  RemoverMarker marker(objects_dir);
  std::optional<Directory> shard;
  std::string open_shard;
  const auto open = [&](const std::string& shard_name) {
    if (shard && shard_name == open_shard) return true;
    shard.emplace();
    open_shard = shard_name;
    if (shard->open(objects_dir / shard_name)) return true;
    shard.reset();
    if (errno == ENOENT) return false;
    throw_os_error("Cannot read directory: ", os::to_utf8(objects_dir / shard_name));
  };
  const auto same_entry = [](const ListedEntry& d) {
    return [&d](const os::FileInfo& now) {
      return (now.regular || now.symlink) && os::same_file(now, d.entry) && now.size == d.entry.size;
    };
  };
  // Where clients cache names (a network file system), all are set aside
  // first and looked at again once that cache has expired.
  std::vector<PendingAside> pending;
  std::vector<const ListedEntry*> pending_entries;
  for (const ListedEntry& d : damaged) {
    progress.poll();
    if (!d.entry.regular && !d.entry.symlink) continue;
    const std::string shard_name = d.id.substr(0, 2);
    if (!open(shard_name)) continue;
    const std::filesystem::path shard_path = objects_dir / shard_name;
    if (settle > 0) {
      std::string aside = set_aside(*shard, shard_path, d.id.substr(2), marker);
      if (!aside.empty()) {
        pending.push_back({shard_name, d.id.substr(2), std::move(aside)});
        pending_entries.push_back(&d);
      }
    } else if (remove_entry_if(*shard, shard_path, d.id.substr(2), marker, same_entry(d)) == Removal::kRemoved) {
      removed.push_back(d.id);
    }
  }
  std::size_t decided = 0;
  try {
    if (!pending.empty()) wait_settled(settle, [&progress] { progress.poll(); });
    for (; decided < pending.size(); ++decided) {
      progress.poll();
      const PendingAside& a = pending[decided];
      if (!open(a.shard)) continue;
      const ListedEntry& d = *pending_entries[decided];
      if (decide_aside(*shard, objects_dir / a.shard, a.name, a.aside, same_entry(d)) == Removal::kRemoved) {
        removed.push_back(d.id);
      }
    }
  } catch (...) {
    put_back_quietly(objects_dir, {pending.begin() + static_cast<std::ptrdiff_t>(decided), pending.end()});
    throw;
  }
  return removed;
}

}  // namespace

StoreListing list_store(const std::string& objects_dir_text, const CallProgress& progress) {
  const std::filesystem::path objects_dir = native_path(objects_dir_text);
  StoreListing listing;
  Directory root;
  if (!root.open(objects_dir)) throw_os_error("Cannot open objects directory: ", objects_dir_text);
  std::string name;
  while (root.next(objects_dir, name)) {
    progress.poll();
    if (starts_with(name, kStageTempPrefix) || starts_with(name, kChunkTempPrefix) ||
        starts_with(name, kRemoverMarkerPrefix)) {
      continue;
    }
    const std::filesystem::path shard_path = objects_dir / os::from_utf8(name);
    if (!is_shard_name(name)) {
      listing.foreign.push_back(os::to_utf8(shard_path));
      continue;
    }
    Directory shard;
    if (!shard.open_in(root, name)) {
      if (errno == ENOENT) continue;  // removed meanwhile
      if (errno == ENOTDIR || errno == ELOOP) {
        listing.foreign.push_back(os::to_utf8(shard_path));
        continue;
      }
      throw_os_error("Cannot read directory: ", os::to_utf8(shard_path));
    }
    std::string entry;
    while (shard.next(shard_path, entry)) {
      progress.poll();
      if (starts_with(entry, kObjectTempPrefix)) continue;
      const std::filesystem::path entry_path = shard_path / os::from_utf8(entry);
      if (!is_object_tail(entry.c_str())) {
        listing.foreign.push_back(os::to_utf8(entry_path));
        continue;
      }
      os::FileInfo info;
      if (!shard.entries().stat_entry(entry, info)) {
        if (errno == ENOENT) continue;
        throw_os_error("Cannot stat object: ", os::to_utf8(entry_path));
      }
      std::string id = name + entry;
      if (!info.regular) {
        listing.not_files.push_back({std::move(id), info});
        continue;
      }
      listing.objects.push_back({std::move(id), info.size});
      listing.bytes += info.size;
    }
  }
  return listing;
}

VerifiedStore verify_listed(const std::string& objects_dir_text, StoreListing listing, const CallProgress& progress,
                            bool remove_damaged, std::optional<double> settle_seconds) {
  const std::filesystem::path objects_dir = native_path(objects_dir_text);
  const auto objects = std::make_shared<const std::vector<ListedObject>>(std::move(listing.objects));
  const std::shared_ptr<ThreadPool> pool = shared_pool(0);
  VerifiedStore result;
  std::vector<ListedEntry> damaged = std::move(listing.not_files);
  result.objects = damaged.size();
  run_lane_batches<Outcomes>(
      *pool, objects->size(), listing.bytes, [&objects](std::uint64_t i) { return (*objects)[i].size; }, progress,
      [&](const LaneBatch& batch) -> std::function<Outcomes(const BatchStop&)> {
        return [objects_dir, objects, batch, progress](const BatchStop& stop) -> Outcomes {
          ObjectItems items(objects_dir, objects->data() + batch.first, batch.count, progress);
          if (!hash_in_lanes(items, stop, progress)) return {};
          return std::move(items.outcomes());
        };
      },
      [&](const LaneBatch& batch, Outcomes&& outcomes) {
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
          const ListedObject& object = (*objects)[batch.first + i];
          if (outcomes[i].outcome == Outcome::kGone) continue;
          ++result.objects;
          // The entry examined: one replaced since the walk with its own size.
          result.bytes += outcomes[i].entry.regular ? outcomes[i].entry.size : object.size;
          if (outcomes[i].outcome == Outcome::kDamaged) damaged.push_back({object.id, outcomes[i].entry});
        }
      });
  std::sort(damaged.begin(), damaged.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.id < b.id; });
  for (const ListedEntry& d : damaged) result.damaged.push_back(d.id);
  if (remove_damaged) {
    const double settle = settle_seconds.value_or(settle_seconds_for(objects_dir));
    result.removed = remove_entries(objects_dir, damaged, progress, settle);
  }
  result.foreign = std::move(listing.foreign);
  std::sort(result.foreign.begin(), result.foreign.end());
  return result;
}

VerifiedStore verify_objects(const std::string& objects_dir_text, const CallProgress& progress, bool remove_damaged,
                             std::optional<double> settle_seconds) {
  StoreListing listing = list_store(objects_dir_text, progress);
  progress.set_total(listing.bytes);
  return verify_listed(objects_dir_text, std::move(listing), progress, remove_damaged, settle_seconds);
}

}  // namespace orvane
