/*
 * Computes hex SHA-256 digests of byte ranges of a file, either one range on the caller's thread
 * or a whole list in batches on a pool. For a list, the calling thread copies each batch's ranges
 * into a task. The task opens the file for itself, and hash_in_lanes pulls the bytes through
 * RangeItems, which maps lanes to file offsets and keeps digests by position. Digests return to
 * the consumer in list order.
 */
#include "io/range_hash.h"

#include <algorithm>
#include <memory>

#include "io/lane_scheduler.h"
#include "io/read_buffer.h"
#include "pool/shared_pool.h"
#include "sha256/sha256.h"
#include "sha256/sha256_multi.h"

namespace orvane {
namespace {

constexpr std::size_t kNoRange = ~std::size_t{0};

// A batch's ranges of one file, opened by the task. A range cut short stops
// the batch at the first such range in list order.
class RangeItems : public LaneItems {
 public:
  // Keeps references, so the file and the ranges must outlive it. The digest slots exist up front
  // because lanes finish out of order.
  RangeItems(InputFile& file, const std::vector<ByteRange>& ranges)
      : file_(file), ranges_(ranges), hashes_(ranges.size()) {}

  std::size_t count() const override { return ranges_.size(); }
  std::uint64_t size(std::size_t item) const override { return ranges_[item].size; }
  bool open(unsigned lane, std::size_t item) override {
    start_[lane] = ranges_[item].offset;
    return true;
  }
  bool read(unsigned lane, std::uint8_t* to, std::size_t length, std::uint64_t offset) override {
    // Offsets arrive relative to the range: byte 64 of a range at 1000 is read at 1064.
    return file_.read_at(to, length, start_[lane] + offset) == length;
  }
  void hashed(unsigned, std::size_t item, std::string&& hex) override { hashes_[item] = std::move(hex); }
  bool cut_short(std::size_t item) override {
    // Lanes can come short out of order: item 5 and then item 3 leaves 3.
    first_cut_ = std::min(first_cut_, item);
    return true;
  }

  std::size_t first_cut() const { return first_cut_; }
  std::vector<std::string>& hashes() { return hashes_; }

 private:
  InputFile& file_;
  const std::vector<ByteRange>& ranges_;
  std::uint64_t start_[kMaxLanes] = {};  // offset of each lane's range
  std::vector<std::string> hashes_;
  std::size_t first_cut_ = kNoRange;
};

}  // namespace

// An empty range reads nothing and yields the digest of no bytes. The file keeps reporting to
// `progress` after the return.
std::optional<std::string> hash_file_range(InputFile& file, std::uint64_t offset, std::uint64_t size,
                                           const CallProgress& progress) {
  Sha256 hasher;
  const ReadBuffer buffer = make_read_buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadChunk)));
  file.report_to(progress);
  for (PieceReader pieces(file, offset, size); !pieces.done();) {
    const std::size_t want = pieces.next_size();
    const std::size_t got = pieces.read(buffer.get());
    // The caller can ask file.error() whether a read failed or the file just ended.
    if (got < want) return std::nullopt;
    hasher.update(buffer.get(), got);
  }
  return hasher.final_hex();
}

void hash_ranges_each(const std::string& path_text, std::uint64_t count, std::uint64_t total_bytes,
                      const std::function<ByteRange(std::uint64_t)>& range_at, const TruncatedRange& truncated,
                      const CallProgress& progress, const std::shared_ptr<ThreadPool>& pool,
                      const std::function<void(std::uint64_t, std::string&&)>& consume) {
  using Hashes = std::vector<std::string>;
  // Everything a task reads is its own copy: a task may outlive a failed call.
  const auto cut_short = std::make_shared<const TruncatedRange>(truncated);
  run_lane_batches<Hashes>(
      *pool, count, total_bytes, [&range_at](std::uint64_t i) { return range_at(i).size; }, progress,
      [&](const LaneBatch& batch) -> std::function<Hashes(const BatchStop&)> {
        std::vector<ByteRange> ranges;
        ranges.reserve(batch.count);
        // range_at is asked twice for a range, for its size and again here, so it must give the
        // same answer both times.
        for (std::size_t i = 0; i < batch.count; ++i) ranges.push_back(range_at(batch.first + i));
        return [path_text, ranges = std::move(ranges), first = batch.first, cut_short,
                progress](const BatchStop& stop) -> Hashes {
          // A file object per task keeps read position and error state from being shared between
          // threads.
          InputFile file = open_input(native_path(path_text), path_text);
          file.report_to(progress);
          RangeItems items(file, ranges);
          // An earlier batch failed; the empty result leaves the consumer nothing to loop over.
          if (!hash_in_lanes(items, stop, progress)) return {};
          // The callback gets the index in the whole list: item 3 of a batch starting at 2048 is
          // range 2051. It is expected to throw; if it returns, ranges left unhashed come back as
          // empty strings.
          if (items.first_cut() != kNoRange) (*cut_short)(static_cast<std::size_t>(first + items.first_cut()));
          return std::move(items.hashes());
        };
      },
      [&consume](const LaneBatch& batch, Hashes&& hashes) {
        for (std::size_t i = 0; i < hashes.size(); ++i) consume(batch.first + i, std::move(hashes[i]));
      });
}

std::vector<std::string> hash_ranges(const std::string& path_text, const std::vector<ByteRange>& ranges,
                                     const TruncatedRange& truncated, const CallProgress& progress) {
  std::uint64_t total = 0;
  for (const ByteRange& r : ranges) total += r.size;
  std::vector<std::string> hashes;
  hashes.reserve(ranges.size());
  // The lambdas may refer to locals because they run on this thread. Digests arrive in order, so
  // appending puts digest i at index i.
  hash_ranges_each(
      path_text, ranges.size(), total, [&ranges](std::uint64_t i) { return ranges[i]; }, truncated, progress,
      shared_pool(0), [&hashes](std::uint64_t, std::string&& hex) { hashes.push_back(std::move(hex)); });
  return hashes;
}

}  // namespace orvane
