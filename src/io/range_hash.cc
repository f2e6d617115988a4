#include "io/range_hash.h"

#include <algorithm>

#include "io/read_buffer.h"
#include "sha256/sha256.h"

namespace orvane {

std::optional<std::string> hash_file_range(InputFile& file, std::uint64_t offset, std::uint64_t size,
                                           const CallProgress& progress) {
  Sha256 hasher;
  const ReadBuffer buffer = make_read_buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadChunk)));
  for (std::uint64_t remaining = size; remaining > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kReadChunk));
    const std::size_t got = file.read_at(buffer.get(), want, offset);
    if (got == 0) return std::nullopt;
    hasher.update(buffer.get(), got);
    progress.advance(got);
    offset += got;
    remaining -= got;
  }
  return hasher.final_hex();
}

}  // namespace orvane
