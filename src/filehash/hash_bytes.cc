#include "filehash/hash_bytes.h"

#include <algorithm>

#include "sha256/sha256.h"

namespace orvane {
namespace {

// Large pieces go to the hasher in slices of this size so that the caller's
// checks keep their pace; a multiple of the block size keeps every slice at
// the same offset within a block as the piece it belongs to.
constexpr std::size_t kSlice = std::size_t{1} << 20;

void update_checked(Sha256& hasher, const std::uint8_t* data, std::size_t size, const CallProgress& progress) {
  while (size > 0) {
    const std::size_t n = std::min(size, kSlice);
    hasher.update(data, n);
    progress.advance(n);
    data += n;
    size -= n;
  }
}

}  // namespace

std::string hash_bytes(const void* data, std::size_t size, const CallProgress& progress) {
  Sha256 hasher;
  update_checked(hasher, static_cast<const std::uint8_t*>(data), size, progress);
  return hasher.final_hex();
}

std::string hash_bytes_split(const void* data, std::size_t size, const std::vector<std::uint32_t>& splits,
                             const CallProgress& progress) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  Sha256 hasher;
  std::size_t pos = 0;
  for (std::uint32_t s : splits) {
    if (pos >= size) break;
    const std::size_t n = std::min<std::size_t>(s, size - pos);
    update_checked(hasher, bytes + pos, n, progress);
    pos += n;
  }
  update_checked(hasher, bytes + pos, size - pos, progress);
  return hasher.final_hex();
}

}  // namespace orvane
