// The two SHA-256 computations of staging, whole file and current part, over
// one byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sha256/sha256.h"

namespace orvane {

// Staging must hash every byte of a part twice. With the SHA-extensions
// backend the two streams run interleaved, which costs little more than one;
// with any other backend they run one after the other. Results are those of
// two Sha256 hashers fed the same calls.
class PairedSha256 {
 public:
  // Takes the backend installed at construction time.
  PairedSha256();
  // Uses the given backend; lets tests pin one.
  explicit PairedSha256(const Sha256Backend& backend);

  // Bytes of the whole file outside any part.
  void update_whole(const void* data, std::size_t length);
  // Bytes of the current part, which are also bytes of the whole file.
  void update_both(const void* data, std::size_t length);
  // Digest of the current part; the next part starts empty.
  std::string finish_part();
  // Digest of the whole file; call once, after the last part.
  std::string finish_whole();

 private:
  struct Stream {
    std::uint32_t state[8];
    std::uint8_t buffer[64];
    std::uint32_t buffered = 0;
    std::uint64_t bytes = 0;
  };

  void reset(Stream& s);
  std::size_t top_up(Stream& s, const std::uint8_t* in, std::size_t length);
  void keep_tail(Stream& s, const std::uint8_t* in, std::size_t length);
  std::string finish(Stream& s);

  BlockFunction block_;
  BlocksFunction blocks_;
  bool interleave_;
  Stream whole_;
  Stream part_;
};

}  // namespace orvane
