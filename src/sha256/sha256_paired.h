// The two SHA-256 computations of staging, whole file and current part, over
// one byte stream.
#pragma once

#include <cstddef>
#include <string>

#include "sha256/sha256.h"

namespace orvane {

// Staging must hash every byte of a part twice. The backend's two-stream
// entry runs both at once where it has a true two-stream kernel (SHA-NI),
// which costs little more than one. Results are those of two Sha256 hashers
// fed the same calls.
class PairedSha256 {
 public:
  // Takes the backend installed at construction time.
  PairedSha256();
  // Uses the given backend; lets tests pin one.
  explicit PairedSha256(const Sha256Backend& backend);

  // Bytes of the whole file outside any part.
  void update_whole(const void* data, std::size_t length) { whole_.update(data, length); }
  // Bytes of the current part, which are also bytes of the whole file.
  void update_both(const void* data, std::size_t length) { orvane::update_both(whole_, part_, data, length); }
  // Digest of the current part; the next part starts empty.
  std::string finish_part();
  // Digest of the whole file; call once, after the last part.
  std::string finish_whole() { return whole_.final_hex(); }

 private:
  const Sha256Backend* backend_;
  Sha256 whole_;
  Sha256 part_;
};

}  // namespace orvane
