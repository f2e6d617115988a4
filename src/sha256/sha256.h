// Streaming SHA-256 (FIPS 180-4) over a pluggable backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

// Compresses one 64-byte block into the eight state words; no alignment needed.
using BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* block);

// Compresses `blocks` consecutive 64-byte blocks; same result as calling the
// block function on each in turn.
using BlocksFunction = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

// Compresses `blocks` blocks from `a` into `state_a` and as many from `b`
// into `state_b`; same result as two calls of the blocks function.
using Blocks2Function = void (*)(std::uint32_t* state_a, const std::uint8_t* a, std::uint32_t* state_b,
                                 const std::uint8_t* b, std::size_t blocks);

// Compresses `blocks` consecutive 64-byte blocks of each lane's data into
// that lane's state; a lane whose data is null keeps its state.
using LanesFunction = void (*)(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks);

constexpr unsigned kMaxLanes = 16;

// A kernel for many independent streams, one per lane.
struct LaneKernel {
  const char* name;
  unsigned lanes;  // at most kMaxLanes
  bool (*cpu_supports)();
  // Run only where cpu_supports() holds.
  bool (*self_test)(const LaneKernel&);
  LanesFunction blocks;
};

// The lane kernels one backend may run, in its order of preference; on a
// given processor more than one of them may be usable.
struct LaneKernelList {
  const LaneKernel* const* first;
  std::size_t count;
  const LaneKernel* const* begin() const { return first; }
  const LaneKernel* const* end() const { return first + count; }
};

// One backend: its name, the build of it, its checks, and one entry per
// operation, many streams included.
struct Sha256Backend {
  const char* name;
  // Differs from the name only where a backend has several builds.
  const char* kernel;
  bool (*cpu_supports)();
  // Run only where cpu_supports() holds.
  bool (*self_test)(const Sha256Backend&);
  BlockFunction block;
  BlocksFunction blocks;
  Blocks2Function blocks_x2;
  // blocks_x2 interleaves the two streams in one kernel, costing little more
  // than one stream; otherwise it hashes one after the other, and two
  // streams are cheaper on two threads.
  bool two_streams_at_once;
  LaneKernelList lane_kernels;
};

class Sha256 {
 public:
  // Takes the backend installed at construction time.
  Sha256();
  // Uses the given backend; lets tests pin one.
  explicit Sha256(const Sha256Backend& backend);

  void update(const void* data, std::size_t length);
  // Lowercase hex digest. Call once; the hasher is spent afterwards.
  std::string final_hex();

  // Feeds the same bytes to two hashers, through `a`'s two-stream entry
  // where both have whole blocks to compress.
  friend void update_both(Sha256& a, Sha256& b, const void* data, std::size_t length);

 private:
  std::size_t top_up(const std::uint8_t* in, std::size_t length);
  void keep_tail(const std::uint8_t* in, std::size_t length);

  const Sha256Backend* backend_;
  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::uint32_t buffered_ = 0;
  std::uint64_t bytes_ = 0;
};

void update_both(Sha256& a, Sha256& b, const void* data, std::size_t length);

std::string sha256_hex(const void* data, std::size_t length);

}  // namespace orvane
