#include "store/object_verify.h"

#include <algorithm>
#include <memory>

#include "io/file_io.h"
#include "io/lane_scheduler.h"
#include "pool/shared_pool.h"
#include "sha256/sha256_multi.h"
#include "store/object_store.h"
#include "store/store_directory.h"

namespace orvane {
namespace {

constexpr std::size_t kIdTail = 62;

bool is_object_tail(const char* name) {
  std::size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const char c = name[n];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) || n >= kIdTail) return false;
  }
  return n == kIdTail;
}

enum class Outcome : unsigned char { kIntact, kDamaged, kGone };

// A batch's objects, each opened when its lane takes it.
class ObjectItems : public LaneItems {
 public:
  ObjectItems(const std::filesystem::path& objects_dir, const ListedObject* objects, std::size_t count,
              const CallProgress& progress)
      : objects_dir_(objects_dir), objects_(objects), outcomes_(count, Outcome::kIntact), progress_(progress) {}

  std::size_t count() const override { return outcomes_.size(); }
  std::uint64_t size(std::size_t item) const override { return objects_[item].size; }
  bool open(unsigned lane, std::size_t item) override {
    const std::filesystem::path path = object_path(objects_dir_, objects_[item].id);
    InputFile& file = files_[lane];
    file = InputFile();
    // The entry may have been replaced since the walk: never follow a link,
    // never wait for a FIFO's writer, and read nothing but a regular file.
    if (!file.open(path, false)) {
      const int err = errno;
      if (err == ENOENT) {
        outcomes_[item] = Outcome::kGone;  // nothing left to check
        return false;
      }
      // A link (ELOOP), a directory, a socket (ENXIO).
      if (err != ELOOP && err != EISDIR && err != ENXIO) {
        const std::string path_text = os::to_utf8(path);
        throw_os_error("Cannot open file: " + path_text, err, path_text);
      }
      outcomes_[item] = Outcome::kDamaged;
      return false;
    }
    if (!file.info().regular) {
      file.close();
      outcomes_[item] = Outcome::kDamaged;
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
    if (longer || hex != objects_[item].id) outcomes_[item] = Outcome::kDamaged;
  }
  bool cut_short(std::size_t item) override {
    // Shorter than at the walk, or unreadable.
    outcomes_[item] = Outcome::kDamaged;
    return false;
  }

  std::vector<Outcome>& outcomes() { return outcomes_; }

 private:
  const std::filesystem::path& objects_dir_;
  const ListedObject* objects_;
  std::vector<Outcome> outcomes_;
  InputFile files_[kMaxLanes];
  CallProgress progress_;
};

}  // namespace

StoreListing list_store(const std::string& objects_dir_text, const CallProgress& progress) {
  const std::filesystem::path objects_dir = native_path(objects_dir_text);
  StoreListing listing;
  Directory root;
  if (!root.open(objects_dir)) {
    if (errno == ENOENT) return listing;
    throw_os_error("Cannot open objects directory: ", objects_dir_text);
  }
  std::string name;
  while (root.next(objects_dir, name)) {
    progress.poll();
    if (starts_with(name, kStageTempPrefix) || starts_with(name, kChunkTempPrefix)) continue;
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
        listing.not_files.push_back(std::move(id));
        continue;
      }
      listing.objects.push_back({std::move(id), info.size});
      listing.bytes += info.size;
    }
  }
  return listing;
}

VerifiedStore verify_listed(const std::string& objects_dir_text, StoreListing listing, const CallProgress& progress) {
  const std::filesystem::path objects_dir = native_path(objects_dir_text);
  const auto objects = std::make_shared<const std::vector<ListedObject>>(std::move(listing.objects));
  const std::shared_ptr<ThreadPool> pool = shared_pool(0);
  using Outcomes = std::vector<Outcome>;
  VerifiedStore result;
  result.damaged = std::move(listing.not_files);
  result.objects = result.damaged.size();
  run_lane_batches<Outcomes>(
      *pool, objects->size(), listing.bytes, [&objects](std::uint64_t i) { return (*objects)[i].size; },
      progress,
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
          if (outcomes[i] == Outcome::kGone) continue;
          ++result.objects;
          result.bytes += object.size;
          if (outcomes[i] == Outcome::kDamaged) result.damaged.push_back(object.id);
        }
      });
  result.foreign = std::move(listing.foreign);
  std::sort(result.damaged.begin(), result.damaged.end());
  std::sort(result.foreign.begin(), result.foreign.end());
  return result;
}

VerifiedStore verify_objects(const std::string& objects_dir_text, const CallProgress& progress) {
  StoreListing listing = list_store(objects_dir_text, progress);
  progress.set_total(listing.bytes);
  return verify_listed(objects_dir_text, std::move(listing), progress);
}

}  // namespace orvane
