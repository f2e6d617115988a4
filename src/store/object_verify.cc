#include "store/object_verify.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include "io/file_io.h"
#include "io/read_buffer.h"
#include "pool/shared_pool.h"
#include "sha256/sha256_multi.h"
#include "store/object_store.h"
#include "store/store_directory.h"

namespace orvane {
namespace {

// Batch tasks queued or running at once.
constexpr std::size_t kBatchesInFlight = 256;
constexpr std::uint64_t kBatchesPerWorker = 4;
constexpr std::size_t kMaxBatchObjects = 1024;
// Least a lane reads per turn: below it, reads cost more than lanes idling.
constexpr std::uint64_t kMinTurn = 64 * 1024;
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

struct Batch {
  std::vector<std::size_t> indices;  // into the listing
};

// One object per lane, a lane refilled with the next object once its object
// is done. Every busy lane reads as much per turn as the shortest remainder
// among them (at least kMinTurn, at most 1 MiB), so that lanes stay in step.
std::vector<Outcome> verify_batch(const std::filesystem::path& objects_dir, const std::vector<ListedObject>& objects,
                                  const Batch& batch, const std::atomic<bool>& cancelled,
                                  const CallProgress& progress) {
  MultiSha256 multi;
  const unsigned lanes = multi.lanes();
  const ReadBuffer buffer = make_read_buffer(kReadChunk * lanes);
  std::vector<Outcome> outcomes(batch.indices.size(), Outcome::kIntact);
  constexpr std::size_t kIdle = ~std::size_t{0};
  std::vector<std::size_t> owner(lanes, kIdle);
  std::vector<InputFile> files(lanes);
  std::vector<std::uint64_t> done(lanes, 0);
  std::vector<LanePiece> pieces(lanes);
  std::size_t next = 0;
  for (;;) {
    if (cancelled.load()) return {};
    progress.poll();
    bool busy = false;
    std::uint64_t turn = kReadChunk;
    for (unsigned lane = 0; lane < lanes; ++lane) {
      while (owner[lane] == kIdle && next < batch.indices.size()) {
        const ListedObject& object = objects[batch.indices[next]];
        const std::filesystem::path path = object_path(objects_dir, object.id);
        files[lane] = InputFile();
        if (!files[lane].open(path)) {
          // Removed since the walk: nothing left to check.
          if (errno != ENOENT) throw_os_error("Cannot open file: ", os::to_utf8(path));
          outcomes[next++] = Outcome::kGone;
          continue;
        }
        files[lane].report_to(progress);
        done[lane] = 0;
        owner[lane] = next++;
        multi.start(lane);
      }
      if (owner[lane] == kIdle) continue;
      busy = true;
      turn = std::min(turn, objects[batch.indices[owner[lane]]].size - done[lane]);
    }
    if (!busy) break;
    turn = std::min<std::uint64_t>(std::max<std::uint64_t>(turn, kMinTurn), kReadChunk);
    for (unsigned lane = 0; lane < lanes; ++lane) {
      pieces[lane] = {};
      if (owner[lane] == kIdle) continue;
      std::uint8_t* to = buffer.get() + kReadChunk * lane;
      const std::uint64_t size = objects[batch.indices[owner[lane]]].size;
      const std::size_t want = static_cast<std::size_t>(std::min(turn, size - done[lane]));
      if (want != 0 && files[lane].read_at(to, want, done[lane]) < want) {
        // Shorter than at the walk, or unreadable.
        outcomes[owner[lane]] = Outcome::kDamaged;
        owner[lane] = kIdle;
        continue;
      }
      done[lane] += want;
      pieces[lane] = {to, want};
    }
    multi.update(pieces.data());
    for (unsigned lane = 0; lane < lanes; ++lane) {
      if (owner[lane] == kIdle) continue;
      const ListedObject& object = objects[batch.indices[owner[lane]]];
      if (done[lane] < object.size) continue;
      // Longer than at the walk counts as damaged too: objects never change.
      std::uint8_t extra;
      const bool longer = files[lane].read_at(&extra, 1, object.size) != 0;
      if (longer || multi.finish(lane) != object.id) outcomes[owner[lane]] = Outcome::kDamaged;
      owner[lane] = kIdle;
    }
  }
  return outcomes;
}

}  // namespace

StoreListing list_store(const std::string& objects_dir_text) {
  const std::filesystem::path objects_dir = native_path(objects_dir_text);
  StoreListing listing;
  Directory root;
  if (!root.open(objects_dir)) {
    if (errno == ENOENT) return listing;
    throw_os_error("Cannot open objects directory: ", objects_dir_text);
  }
  std::string name;
  while (root.next(objects_dir, name)) {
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
  const auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto task = [objects_dir, objects, cancelled, progress](const Batch& batch) -> std::vector<Outcome> {
    if (cancelled->load()) return {};
    try {
      return verify_batch(objects_dir, *objects, batch, *cancelled, progress);
    } catch (...) {
      cancelled->store(true);
      throw;
    }
  };

  VerifiedStore result;
  result.damaged = std::move(listing.not_files);
  result.objects = result.damaged.size();
  const std::uint64_t workers = std::max<std::uint64_t>(pool->worker_count(), 1);
  const std::uint64_t batch_bytes = std::max<std::uint64_t>(listing.bytes / (kBatchesPerWorker * workers), 1);
  std::vector<std::future<std::vector<Outcome>>> ring(kBatchesInFlight);
  std::vector<Batch> batches(kBatchesInFlight);
  std::size_t next = 0;
  std::uint64_t submitted = 0;
  std::uint64_t consumed = 0;
  try {
    while (next < objects->size() || consumed < submitted) {
      progress.poll();
      if (next < objects->size() && submitted - consumed < kBatchesInFlight) {
        Batch& batch = batches[submitted % kBatchesInFlight];
        batch.indices.clear();
        for (std::uint64_t bytes = 0; next < objects->size() && bytes < batch_bytes && batch.indices.size() < kMaxBatchObjects;
             ++next) {
          batch.indices.push_back(next);
          bytes += (*objects)[next].size;
        }
        ring[submitted % kBatchesInFlight] = pool->enqueue([task, batch] { return task(batch); });
        ++submitted;
      } else {
        const std::vector<Outcome> outcomes = ring[consumed % kBatchesInFlight].get();
        const Batch& batch = batches[consumed % kBatchesInFlight];
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
          const ListedObject& object = (*objects)[batch.indices[i]];
          if (outcomes[i] == Outcome::kGone) continue;
          ++result.objects;
          result.bytes += object.size;
          if (outcomes[i] == Outcome::kDamaged) result.damaged.push_back(object.id);
        }
        ++consumed;
      }
    }
  } catch (...) {
    cancelled->store(true);
    for (auto& future : ring) {
      if (future.valid()) future.wait();
    }
    throw;
  }
  result.foreign = std::move(listing.foreign);
  std::sort(result.damaged.begin(), result.damaged.end());
  std::sort(result.foreign.begin(), result.foreign.end());
  return result;
}

VerifiedStore verify_objects(const std::string& objects_dir_text, const CallProgress& progress) {
  return verify_listed(objects_dir_text, list_store(objects_dir_text), progress);
}

}  // namespace orvane
