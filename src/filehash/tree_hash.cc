#include "filehash/tree_hash.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "io/file_io.h"
#include "filehash/hash_file.h"
#include "io/range_hash.h"
#include "pool/shared_pool.h"
#include "sha256/sha256.h"

namespace orvane {
namespace {

// Files shorter than this many chunks get their canonical hash.
constexpr std::uint64_t kMinTreeChunks = 8;
// Chunk tasks of one call in flight, and so chunk buffers held, at most.
constexpr std::uint32_t kMaxInFlight = 4;

std::string hash_tree_chunk(const std::string& path_text, std::uint64_t chunk_size, std::uint64_t file_size,
                            std::uint64_t index, std::atomic<bool>& cancelled, const CallProgress& progress) {
  if (cancelled.load()) return std::string();
  try {
    InputFile file = open_input(native_path(path_text), path_text);
    const std::uint64_t offset = index * chunk_size;
    std::optional<std::string> hash =
        hash_file_range(file, offset, std::min(chunk_size, file_size - offset), progress);
    if (!hash) throw std::runtime_error("Failed to read chunk at offset " + std::to_string(offset));
    return std::move(*hash);
  } catch (...) {
    cancelled.store(true);
    throw;
  }
}

}  // namespace

std::string hash_file_tree(const std::string& path_text, std::uint32_t chunk_size, std::int32_t num_threads,
                           const CallProgress& progress) {
  if (chunk_size == 0) throw std::runtime_error("Invalid chunk_size 0 for " + path_text);
  const auto path = existing_input(path_text);
  const std::uint64_t file_size = sized_input(path, path_text);
  if (file_size < kMinTreeChunks * chunk_size) return hash_file(path_text, progress);

  const std::uint64_t chunk_count = file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  if (chunk_count > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error("Chunk count above 4294967295 for " + path_text);
  }

  const std::shared_ptr<ThreadPool> pool = shared_pool(num_threads > 0 ? static_cast<std::uint32_t>(num_threads) : 0);
  const auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const std::uint32_t window = std::clamp<std::uint32_t>(pool->worker_count(), 1, kMaxInFlight);

  // Chunk i's future lives in ring[i % window]; allocated up front so that
  // no future can be lost to an allocation failure after its task started.
  std::vector<std::future<std::string>> ring(window);
  // Hashing the hex digests as they arrive gives the digest of their
  // concatenation without holding 64 bytes per chunk.
  Sha256 combined;
  std::uint64_t submitted = 0;
  std::uint64_t consumed = 0;
  try {
    while (consumed < chunk_count) {
      progress.poll();
      if (submitted < chunk_count && submitted - consumed < window) {
        ring[submitted % window] = pool->enqueue([path_text, chunk_size = std::uint64_t{chunk_size}, file_size,
                                                  index = submitted, cancelled, progress] {
          return hash_tree_chunk(path_text, chunk_size, file_size, index, *cancelled, progress);
        });
        ++submitted;
      } else {
        const std::string hex = ring[consumed % window].get();
        combined.update(hex.data(), hex.size());
        ++consumed;
      }
    }
  } catch (...) {
    cancelled->store(true);
    // Every task of this call ends before the failure leaves it.
    for (auto& future : ring) {
      if (future.valid()) future.wait();
    }
    throw;
  }
  return combined.final_hex();
}

}  // namespace orvane
