// Two SHA-256 streams fed the same bytes: during staging, the whole file and
// the chunk in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sha256/sha256.h"

namespace orvane {

// One SHA-256 compression round chain is latency-bound with the SHA
// extensions; compressing a block of each stream together costs little more
// than one, which nearly halves the hashing time of staging. Other backends
// compress the streams one after the other. Digests are plain SHA-256.
class DualSha256 {
 public:
  // Takes the installed backend, like Sha256.
  DualSha256();
  explicit DualSha256(const Sha256Backend& backend);

  // Appends the same bytes to both streams.
  void update(const void* data, std::size_t length);

  // Digest text of the second stream, which then starts over empty.
  std::string finish_second();
  // Digest text of the first stream; call once, at the end.
  std::string finish_first();

  // True when blocks of the two streams are compressed together.
  bool paired() const { return paired_; }

 private:
  struct Stream {
    std::uint32_t state[8];
    std::uint8_t buffer[64];
    std::uint32_t buffered = 0;
    std::uint64_t length = 0;
  };

  static void reset(Stream& s);
  // Tops up a partly filled buffer from `data`; returns the bytes it took.
  std::size_t top_up(Stream& s, const std::uint8_t* data, std::size_t length);
  std::string finish(Stream& s);

  BlockFunction block_;
  BlocksFunction blocks_;
  bool paired_;
  Stream first_;
  Stream second_;
};

}  // namespace orvane
