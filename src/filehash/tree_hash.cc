/*
 * Hashes a large file as fixed-size chunks on a shared pool, then hashes the chunks' hex digests
 * into one result. Files under eight chunks take the plain whole-file hash instead, so the chunk
 * size decides both which kind of digest comes back and, for larger files, its value.
 */
#include "filehash/tree_hash.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "filehash/hash_file.h"
#include "io/file_io.h"
#include "io/range_hash.h"
#include "pool/shared_pool.h"
#include "sha256/sha256.h"

namespace orvane {
namespace {

// Files shorter than this many chunks get their canonical hash.
constexpr std::uint64_t kMinTreeChunks = 8;

}  // namespace

std::string hash_file_tree(const std::string& path_text, std::uint32_t chunk_size, std::int32_t num_threads,
                           const CallProgress& progress) {
  // Must come before the divisions below: with a zero chunk size the short-file test compares
  // against 0 and never returns early.
  if (chunk_size == 0) throw std::runtime_error("Invalid chunk_size 0 for " + path_text);
  os::FileInfo info;
  const auto path = existing_input(path_text, info);
  const std::uint64_t file_size = sized_input(path, info, path_text);
  if (file_size < kMinTreeChunks * chunk_size) return hash_file(path_text, progress);

  // Rounds up for a partial last chunk: 34 bytes in chunks of 4 give 9, the last covering 2 bytes
  // at offset 32.
  const std::uint64_t chunk_count = file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  if (chunk_count > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error("Chunk count above 4294967295 for " + path_text);
  }

  const std::shared_ptr<ThreadPool> pool = shared_pool(num_threads > 0 ? static_cast<std::uint32_t>(num_threads) : 0);
  // Hashing the hex digests as they arrive gives the digest of their
  // concatenation without holding 64 bytes per chunk.
  Sha256 combined;
  const std::uint64_t chunk = chunk_size;
  hash_ranges_each(
      path_text, chunk_count, file_size,
      [chunk, file_size](std::uint64_t i) { return ByteRange{i * chunk, std::min(chunk, file_size - i * chunk)}; },
      [chunk](std::size_t i) {
        throw std::runtime_error("Failed to read chunk at offset " + std::to_string(i * chunk));
      },
      progress, pool, [&combined](std::uint64_t, std::string&& hex) { combined.update(hex.data(), hex.size()); });
  return combined.final_hex();
}

}  // namespace orvane
