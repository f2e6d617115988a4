#include "sha256/sha256_lane_timing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "sha256/sha256_constants.h"

namespace orvane {
namespace {

constexpr std::size_t kBlocksPerLane = 1024;  // 64 KiB
constexpr int kCountedRuns = 5;

using Clock = std::chrono::steady_clock;

// One thread's data: lane i starts i blocks into one buffer, so that at any
// moment each lane reads other bytes, and all of them together stay within L2.
class TimedLanes {
 public:
  static constexpr std::size_t kBytes = 64 * (kBlocksPerLane + kMaxLanes);

  bool allocate() {
    buffer_.reset(new (std::nothrow) std::uint8_t[kBytes]);
    if (!buffer_) return false;
    for (std::size_t i = 0; i < kBytes; ++i) buffer_[i] = static_cast<std::uint8_t>(i * 167 + 13);
    for (unsigned lane = 0; lane < kMaxLanes; ++lane) data_[lane] = buffer_.get() + 64 * lane;
    for (auto& lane_state : state_) std::memcpy(lane_state, kSha256InitialState, sizeof lane_state);
    return true;
  }

  Clock::duration run(const LaneKernel& kernel) {
    const Clock::time_point start = Clock::now();
    kernel.blocks(state_, data_, kBlocksPerLane);
    return Clock::now() - start;
  }

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  const std::uint8_t* data_[kMaxLanes];
  std::uint32_t state_[kMaxLanes][8];
};

// Threads that wait on each other before every run, so that each run of a
// kernel has all of them hashing at once. Spinning: a sleeping thread would
// wake too late for the runs to overlap.
class Lockstep {
 public:
  explicit Lockstep(unsigned threads) : threads_(threads) {}

  void arrive_and_wait() {
    const unsigned round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
      arrived_.store(0, std::memory_order_relaxed);
      round_.store(round + 1, std::memory_order_release);
      return;
    }
    while (round_.load(std::memory_order_acquire) == round) std::this_thread::yield();
  }

 private:
  const unsigned threads_;
  std::atomic<unsigned> arrived_{0};
  std::atomic<unsigned> round_{0};
};

}  // namespace

bool time_lane_kernels(const LaneKernel* const* kernels, std::size_t count, double* bytes_per_second,
                       unsigned threads) {
  threads = std::clamp(threads, 1u, kMostTimedThreads);
  std::vector<TimedLanes> lanes;
  // Per kernel, run and thread; a run is over only when its slowest thread is done.
  std::vector<Clock::duration> took;
  std::vector<std::thread> helpers;
  try {
    lanes.resize(threads);
    took.resize(count * (kCountedRuns + 1) * threads);
    helpers.reserve(threads);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (TimedLanes& l : lanes) {
    if (!l.allocate()) return false;
  }
  Lockstep lockstep(threads);
  // All runs of one kernel, then the next: after AVX-512 code some cores
  // keep a lower clock for a while, which interleaving would charge to
  // whichever kernel came next. The first run brings the code and data into
  // cache and the core to the clock it keeps for these instructions; it is
  // not counted.
  // Helpers start timing only once all of them exist.
  std::atomic<int> gate{0};  // 0 starting, 1 go, 2 given up
  auto body = [&](unsigned thread) {
    while (gate.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    if (gate.load(std::memory_order_relaxed) == 2) return;
    for (std::size_t k = 0; k < count; ++k) {
      for (int run = 0; run <= kCountedRuns; ++run) {
        if (threads > 1) lockstep.arrive_and_wait();
        took[(k * (kCountedRuns + 1) + static_cast<std::size_t>(run)) * threads + thread] =
            lanes[thread].run(*kernels[k]);
      }
    }
  };
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(body, t);
  } catch (...) {
    gate.store(2, std::memory_order_release);
    for (std::thread& h : helpers) h.join();
    return false;
  }
  gate.store(1, std::memory_order_release);
  body(0);
  for (std::thread& h : helpers) h.join();

  // The fastest run counts, as interference only ever adds time.
  for (std::size_t k = 0; k < count; ++k) {
    Clock::duration best = Clock::duration::max();
    for (int run = 1; run <= kCountedRuns; ++run) {
      const auto* first = &took[(k * (kCountedRuns + 1) + static_cast<std::size_t>(run)) * threads];
      best = std::min(best, *std::max_element(first, first + threads));
    }
    const double seconds = std::max(std::chrono::duration<double>(best).count(), 1e-9);
    bytes_per_second[k] = static_cast<double>(threads) * kernels[k]->lanes * 64.0 * kBlocksPerLane / seconds;
  }
  return true;
}

}  // namespace orvane
