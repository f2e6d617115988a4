#include "io/lane_scheduler.h"

#include <algorithm>

#include "io/file_io.h"
#include "io/read_buffer.h"
#include "sha256/sha256_backend.h"
#include "sha256/sha256_multi.h"

namespace orvane {
namespace {

// Batches per worker: enough for the workers to even out items of unequal
// lengths, few enough that each batch fills the lanes.
constexpr std::uint64_t kBatchesPerWorker = 4;
// Bounds what a batch of tiny items holds: its items and their results.
constexpr std::size_t kMaxBatchItems = 1024;
// Least a lane reads per turn: below it, reads cost more than lanes idling.
constexpr std::uint64_t kMinTurn = 64 * 1024;

// Marks an idle lane, and as the start value of stop_at means no limit.
constexpr std::size_t kNoItem = ~std::size_t{0};

}  // namespace

void BatchStop::fail() const {
  // The shared value is lowered and never raised: a failed exchange reloads `seen`, and the loop
  // ends once that is not larger. If batches 5, 3 and 4 fail in turn, it goes 5, 3, 3.
  std::uint64_t seen = first_failed_->load();
  while (ordinal_ < seen && !first_failed_->compare_exchange_weak(seen, ordinal_)) {
  }
}

bool hash_in_lanes(LaneItems& items, const BatchStop& stop, const CallProgress& progress) {
  // Every worker of the pool may be hashing lanes at once: the kernel that
  // is fastest alone need not be fastest then.
  const Sha256Backend& backend = current_backend();
  MultiSha256 multi(backend, lane_kernel_for(backend, ThreadPool::workers_beside_caller()));
  const unsigned lanes = multi.lanes();
  const std::size_t count = items.count();
  std::uint64_t longest = 1;
  for (std::size_t i = 0; i < count; ++i) longest = std::max(longest, items.size(i));
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(longest, kReadChunk));
  ReadBuffer buffer;  // only once an item is read rather than viewed

  std::vector<std::size_t> owner(lanes, kNoItem);
  std::vector<std::uint64_t> done(lanes, 0);  // bytes of its item each lane has read
  std::vector<LanePiece> pieces(lanes);
  std::size_t next = 0;
  std::size_t stop_at = kNoItem;
  for (;;) {
    if (stop()) return false;
    progress.poll();
    bool busy = false;
    std::uint64_t turn = piece;
    for (unsigned lane = 0; lane < lanes; ++lane) {
      while (owner[lane] == kNoItem && next < count && next < stop_at) {
        const std::size_t item = next++;
        if (!items.open(lane, item)) continue;
        owner[lane] = item;
        done[lane] = 0;
        multi.start(lane);
      }
      if (owner[lane] == kNoItem) continue;
      busy = true;
      turn = std::min(turn, items.size(owner[lane]) - done[lane]);
    }
    if (!busy) break;
    turn = std::min<std::uint64_t>(std::max<std::uint64_t>(turn, kMinTurn), piece);
    for (unsigned lane = 0; lane < lanes; ++lane) {
      pieces[lane] = {};
      if (owner[lane] == kNoItem) continue;
      const std::size_t want = static_cast<std::size_t>(std::min(turn, items.size(owner[lane]) - done[lane]));
      const std::uint8_t* at = nullptr;
      if (const std::size_t viewed = want == 0 ? 0 : items.view(lane, &at, want, done[lane])) {
        done[lane] += viewed;
        pieces[lane] = {at, viewed};
        continue;
      }
      if (!buffer) buffer = make_read_buffer(piece * lanes);
      std::uint8_t* to = buffer.get() + piece * lane;
      if (want != 0 && !items.read(lane, to, want, done[lane])) {
        if (items.cut_short(owner[lane])) stop_at = std::min(stop_at, owner[lane]);
        owner[lane] = kNoItem;
        continue;
      }
      done[lane] += want;
      pieces[lane] = {to, want};
    }
    multi.update(pieces.data());
    for (unsigned lane = 0; lane < lanes; ++lane) {
      if (owner[lane] == kNoItem) continue;
      if (owner[lane] > stop_at) {
        owner[lane] = kNoItem;
      } else if (done[lane] == items.size(owner[lane])) {
        items.hashed(lane, owner[lane], multi.finish(lane));
        owner[lane] = kNoItem;
      }
    }
  }
  return true;
}

namespace lane_batches {

std::uint64_t batch_bytes(std::uint64_t total_bytes, std::size_t workers) {
  // Not 0, which would give empty batches and a caller that never advances. 320 MiB on 8 workers
  // makes 10 MiB.
  return std::max<std::uint64_t>(total_bytes / (kBatchesPerWorker * std::max<std::uint64_t>(workers, 1)), 1);
}

LaneBatch next(std::uint64_t first, std::uint64_t count, std::uint64_t bytes,
               const std::function<std::uint64_t(std::uint64_t)>& size_of) {
  LaneBatch batch;
  batch.first = first;
  // The limit is checked before an item is added, so a batch may run over: at 10 bytes, three
  // items of 4 are taken.
  for (std::uint64_t taken = 0; first + batch.count < count && taken < bytes && batch.count < kMaxBatchItems;
       ++batch.count) {
    taken += size_of(first + batch.count);
  }
  return batch;
}

}  // namespace lane_batches
}  // namespace orvane
