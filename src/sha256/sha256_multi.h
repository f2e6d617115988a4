// Many independent SHA-256 streams hashed side by side, one per lane of a
// multi-buffer kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sha256/sha256.h"

namespace orvane {

// Compresses `blocks` consecutive 64-byte blocks of each lane's data into
// that lane's state; a lane whose data is null keeps its state.
using LanesFunction = void (*)(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks);

constexpr unsigned kMaxLanes = 16;

struct LaneKernel {
  const char* name;
  unsigned lanes;  // at most kMaxLanes
  bool (*cpu_supports)();
  LanesFunction blocks;
};

// Every lane kernel this build has, whether this processor runs it or not
// (for tests and benchmarks).
std::vector<const LaneKernel*> compiled_lane_kernels();

// The processor has it and it gives the known digests in every lane; cached.
bool lane_kernel_usable(const LaneKernel& kernel);

// The kernel for many streams under `backend`. The vector backend takes the
// widest vector kernel this processor runs; SHA-NI keeps its own two-stream
// kernel, which beats the 8-lane one where measured and, by published
// figures, the 16-lane one too. Every other backend runs its lanes one after
// the other.
const LaneKernel& lane_kernel_for(const Sha256Backend& backend);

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
