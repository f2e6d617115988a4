// Many independent SHA-256 streams hashed side by side, one per lane of a
// multi-buffer kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sha256/sha256.h"

namespace orvane {

struct LanePiece {
  const void* data = nullptr;
  std::size_t length = 0;
};

class MultiSha256 {
 public:
  // The installed backend and its lane kernel.
  MultiSha256();
  // `backend` finishes each lane's message and compresses what only one lane
  // has left; lets tests pin both.
  MultiSha256(const Sha256Backend& backend, const LaneKernel& kernel);

  unsigned lanes() const { return kernel_->lanes; }
  const LaneKernel& kernel() const { return *kernel_; }
  // An empty message in `lane`; a lane is empty when the hasher is made.
  void start(unsigned lane);
  // One piece per lane, appended to that lane's message; a zero length adds
  // nothing. Lengths may differ.
  void update(const LanePiece* pieces);
  // Lowercase hex digest of the lane's message; the lane starts empty again.
  std::string finish(unsigned lane);

 private:
  void compress(const std::uint8_t** data, std::size_t* blocks);

  const Sha256Backend* backend_;
  const LaneKernel* kernel_;
  std::uint32_t state_[kMaxLanes][8];
  std::uint8_t tail_[kMaxLanes][64];
  std::uint32_t buffered_[kMaxLanes];
  std::uint64_t bytes_[kMaxLanes];
};

}  // namespace orvane
