#include "io/range_hash.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include "io/read_buffer.h"
#include "pool/shared_pool.h"
#include "sha256/sha256.h"
#include "sha256/sha256_multi.h"

namespace orvane {
namespace {

// Batch tasks of one call queued or running at once.
constexpr std::size_t kRangesInFlight = 256;
// Batches per worker: enough for the workers to even out ranges of unequal
// lengths, few enough that each batch fills the lanes.
constexpr std::uint64_t kBatchesPerWorker = 4;
// Bounds what a batch of tiny ranges holds: its ranges and their digests.
constexpr std::size_t kMaxBatchRanges = 1024;
// Least a lane reads per turn: below it, reads cost more than lanes idling.
constexpr std::uint64_t kMinTurn = 64 * 1024;

struct Batch {
  std::uint64_t ordinal = 0;  // among the call's batches
  std::uint64_t first = 0;    // index of its first range
  std::vector<ByteRange> ranges;
};

constexpr std::size_t kNoRange = ~std::size_t{0};
constexpr std::uint64_t kNoBatch = ~std::uint64_t{0};

// The ordinal of the first batch that failed: a batch stops only for a
// failure before it, so the first failure in list order is the one thrown.
using FirstFailure = std::atomic<std::uint64_t>;

void record_failure(FirstFailure& first, std::uint64_t ordinal) {
  std::uint64_t seen = first.load();
  while (ordinal < seen && !first.compare_exchange_weak(seen, ordinal)) {
  }
}

// The batch's digests, each range in a lane of its own and a lane refilled
// with the next range once its range is done. Every busy lane reads as much
// per turn as the shortest remainder among them (at least kMinTurn), so
// that lanes stay in step: a lane left alone with a long remainder would
// hash it at one stream's speed. A range cut short stops the batch at the
// first such range in list order: the ranges before it still finish, since
// one of them may be cut short as well. A failure of an earlier batch ends
// it at once.
std::vector<std::string> hash_batch(InputFile& file, const Batch& batch, const FirstFailure& first_failure,
                                    const TruncatedRange& truncated, const CallProgress& progress) {
  MultiSha256 multi;
  const unsigned lanes = multi.lanes();
  std::uint64_t longest = 1;
  for (const ByteRange& r : batch.ranges) longest = std::max(longest, r.size);
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(longest, kReadChunk));
  const ReadBuffer buffer = make_read_buffer(piece * lanes);

  std::vector<std::string> hashes(batch.ranges.size());
  std::vector<ByteRange> left(lanes);  // what each lane has still to read
  std::vector<std::size_t> owner(lanes, kNoRange);
  std::vector<LanePiece> pieces(lanes);
  std::size_t next = 0;
  std::size_t first_cut = kNoRange;
  for (;;) {
    if (first_failure.load() < batch.ordinal) return {};
    progress.poll();
    bool busy = false;
    std::uint64_t turn = piece;
    for (unsigned lane = 0; lane < lanes; ++lane) {
      if (owner[lane] == kNoRange && next < batch.ranges.size() && next < first_cut) {
        owner[lane] = next;
        left[lane] = batch.ranges[next];
        multi.start(lane);
        ++next;
      }
      if (owner[lane] == kNoRange) continue;
      busy = true;
      turn = std::min(turn, left[lane].size);
    }
    if (!busy) break;
    turn = std::min<std::uint64_t>(std::max<std::uint64_t>(turn, kMinTurn), piece);
    for (unsigned lane = 0; lane < lanes; ++lane) {
      pieces[lane] = {};
      if (owner[lane] == kNoRange) continue;
      std::uint8_t* to = buffer.get() + piece * lane;
      const std::size_t want = static_cast<std::size_t>(std::min(turn, left[lane].size));
      if (want != 0 && file.read_at(to, want, left[lane].offset) < want) {
        first_cut = std::min(first_cut, owner[lane]);
        owner[lane] = kNoRange;
        continue;
      }
      left[lane].offset += want;
      left[lane].size -= want;
      pieces[lane] = {to, want};
    }
    multi.update(pieces.data());
    for (unsigned lane = 0; lane < lanes; ++lane) {
      if (owner[lane] == kNoRange) continue;
      if (owner[lane] > first_cut) {
        owner[lane] = kNoRange;
      } else if (left[lane].size == 0) {
        hashes[owner[lane]] = multi.finish(lane);
        owner[lane] = kNoRange;
      }
    }
  }
  if (first_cut != kNoRange) truncated(static_cast<std::size_t>(batch.first + first_cut));
  return hashes;
}

}  // namespace

std::optional<std::string> hash_file_range(InputFile& file, std::uint64_t offset, std::uint64_t size,
                                           const CallProgress& progress) {
  Sha256 hasher;
  const ReadBuffer buffer = make_read_buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadChunk)));
  file.report_to(progress);
  for (PieceReader pieces(file, offset, size); !pieces.done();) {
    const std::size_t want = pieces.next_size();
    const std::size_t got = pieces.read(buffer.get());
    if (got < want) return std::nullopt;
    hasher.update(buffer.get(), got);
  }
  return hasher.final_hex();
}

void hash_ranges_each(const std::string& path_text, std::uint64_t count, std::uint64_t total_bytes,
                      const std::function<ByteRange(std::uint64_t)>& range_at, const TruncatedRange& truncated,
                      const CallProgress& progress, const std::shared_ptr<ThreadPool>& pool,
                      const std::function<void(std::uint64_t, std::string&&)>& consume) {
  // Everything a task reads is its own copy: a task may outlive a failed call.
  const auto first_failure = std::make_shared<FirstFailure>(kNoBatch);
  const auto cut_short = std::make_shared<const TruncatedRange>(truncated);
  auto task = [path_text, first_failure, cut_short, progress](const Batch& batch) -> std::vector<std::string> {
    if (first_failure->load() < batch.ordinal) return {};
    try {
      InputFile file = open_input(native_path(path_text), path_text);
      file.report_to(progress);
      return hash_batch(file, batch, *first_failure, *cut_short, progress);
    } catch (...) {
      record_failure(*first_failure, batch.ordinal);
      throw;
    }
  };

  const std::uint64_t workers = std::max<std::uint64_t>(pool->worker_count(), 1);
  const std::uint64_t batch_bytes = std::max<std::uint64_t>(total_bytes / (kBatchesPerWorker * workers), 1);
  std::uint64_t next_range = 0;
  auto next_batch = [&] {
    Batch batch;
    batch.first = next_range;
    std::uint64_t bytes = 0;
    while (next_range < count && bytes < batch_bytes && batch.ranges.size() < kMaxBatchRanges) {
      batch.ranges.push_back(range_at(next_range++));
      bytes += batch.ranges.back().size;
    }
    return batch;
  };

  // A window of tasks ahead of the one awaited keeps every worker busy.
  // Allocated up front so that no future can be lost to an allocation
  // failure after its task started.
  std::vector<std::future<std::vector<std::string>>> ring(kRangesInFlight);
  std::vector<std::uint64_t> firsts(kRangesInFlight);
  std::uint64_t submitted = 0;
  std::uint64_t consumed = 0;
  try {
    while (next_range < count || consumed < submitted) {
      progress.poll();
      if (next_range < count && submitted - consumed < kRangesInFlight) {
        Batch batch = next_batch();
        batch.ordinal = submitted;
        firsts[submitted % kRangesInFlight] = batch.first;
        ring[submitted % kRangesInFlight] = pool->enqueue([task, batch = std::move(batch)] { return task(batch); });
        ++submitted;
      } else {
        std::vector<std::string> hashes = ring[consumed % kRangesInFlight].get();
        const std::uint64_t first = firsts[consumed % kRangesInFlight];
        for (std::size_t i = 0; i < hashes.size(); ++i) consume(first + i, std::move(hashes[i]));
        ++consumed;
      }
    }
  } catch (...) {
    record_failure(*first_failure, 0);
    // Every task of this call ends before the failure leaves it.
    for (auto& future : ring) {
      if (future.valid()) future.wait();
    }
    throw;
  }
}

std::vector<std::string> hash_ranges(const std::string& path_text, const std::vector<ByteRange>& ranges,
                                     const TruncatedRange& truncated, const CallProgress& progress) {
  std::uint64_t total = 0;
  for (const ByteRange& r : ranges) total += r.size;
  std::vector<std::string> hashes;
  hashes.reserve(ranges.size());
  hash_ranges_each(
      path_text, ranges.size(), total, [&ranges](std::uint64_t i) { return ranges[i]; }, truncated, progress,
      shared_pool(0), [&hashes](std::uint64_t, std::string&& hex) { hashes.push_back(std::move(hex)); });
  return hashes;
}

}  // namespace orvane
