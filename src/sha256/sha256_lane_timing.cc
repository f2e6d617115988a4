#include "sha256/sha256_lane_timing.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "sha256/sha256_constants.h"

namespace orvane {
namespace {

constexpr std::size_t kBlocksPerLane = 1024;  // 64 KiB
constexpr int kCountedRuns = 5;

}  // namespace

bool time_lane_kernels(const LaneKernel* const* kernels, std::size_t count, double* bytes_per_second) {
  // Lane i starts i blocks into one buffer: at any moment each lane reads
  // other bytes, and all of them together stay within L2.
  constexpr std::size_t kBytes = 64 * (kBlocksPerLane + kMaxLanes);
  const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kBytes]);
  if (!buffer) return false;
  for (std::size_t i = 0; i < kBytes; ++i) buffer[i] = static_cast<std::uint8_t>(i * 167 + 13);
  const std::uint8_t* data[kMaxLanes];
  for (unsigned lane = 0; lane < kMaxLanes; ++lane) data[lane] = buffer.get() + 64 * lane;
  std::uint32_t state[kMaxLanes][8];
  for (auto& lane_state : state) std::memcpy(lane_state, kSha256InitialState, sizeof lane_state);

  // All runs of one kernel, then the next: after AVX-512 code some cores
  // keep a lower clock for a while, which interleaving would charge to
  // whichever kernel came next. The fastest run counts, as interference
  // only ever adds time.
  using Clock = std::chrono::steady_clock;
  for (std::size_t k = 0; k < count; ++k) {
    const LaneKernel& kernel = *kernels[k];
    Clock::duration best = Clock::duration::max();
    // The first run brings the code and data into cache and the core to the
    // clock it keeps for these instructions; it is not counted.
    for (int run = 0; run <= kCountedRuns; ++run) {
      const Clock::time_point start = Clock::now();
      kernel.blocks(state, data, kBlocksPerLane);
      const Clock::duration took = Clock::now() - start;
      if (run > 0) best = std::min(best, took);
    }
    const double seconds = std::max(std::chrono::duration<double>(best).count(), 1e-9);
    bytes_per_second[k] = static_cast<double>(kernel.lanes) * 64.0 * kBlocksPerLane / seconds;
  }
  return true;
}

}  // namespace orvane
