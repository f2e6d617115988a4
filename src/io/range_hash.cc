#include "io/range_hash.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include "io/read_buffer.h"
#include "pool/shared_pool.h"
#include "sha256/sha256.h"

namespace orvane {
namespace {

// Range tasks of one call queued or running at once.
constexpr std::size_t kRangesInFlight = 256;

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

std::vector<std::string> hash_ranges(const std::string& path_text, const std::vector<ByteRange>& ranges,
                                     const TruncatedRange& truncated, const CallProgress& progress) {
  const std::shared_ptr<ThreadPool> pool = shared_pool(0);
  // Everything a task reads is its own copy: a task may outlive a failed call.
  const auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const auto cut_short = std::make_shared<const TruncatedRange>(truncated);
  auto task = [path_text, cancelled, cut_short, progress](std::size_t index, ByteRange range) -> std::string {
    if (cancelled->load()) return {};
    try {
      InputFile file = open_input(native_path(path_text), path_text);
      std::optional<std::string> hash = hash_file_range(file, range.offset, range.size, progress);
      if (!hash) (*cut_short)(index);
      return std::move(*hash);
    } catch (...) {
      cancelled->store(true);
      throw;
    }
  };

  std::vector<std::string> hashes;
  hashes.reserve(ranges.size());
  try {
    // A window of tasks ahead of the one awaited keeps every worker busy;
    // queuing all of them at once cost a queued task and a future per range.
    const std::size_t window = std::min<std::size_t>(ranges.size(), kRangesInFlight);
    std::vector<std::future<std::string>> ring(window);
    std::size_t submitted = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      for (; submitted < ranges.size() && submitted < i + window; ++submitted) {
        progress.poll();
        ring[submitted % window] =
            pool->enqueue([task, submitted, range = ranges[submitted]] { return task(submitted, range); });
      }
      hashes.push_back(ring[i % window].get());
    }
  } catch (...) {
    cancelled->store(true);
    throw;
  }
  return hashes;
}

}  // namespace orvane
