#include "sha256/sha256_multi.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "sha256/platform_macros.h"
#include "sha256/sha256_arm_sha2_check.h"
#include "sha256/sha256_avx2_check.h"
#include "sha256/sha256_backend.h"
#include "sha256/sha256_block_arm_sha2.h"
#include "sha256/sha256_block_scalar.h"
#include "sha256/sha256_block_shani.h"
#include "sha256/sha256_constants.h"
#include "sha256/sha256_mb.h"
#include "sha256/sha256_shani_check.h"

namespace orvane {
namespace {

bool every_cpu() { return true; }

template <BlocksFunction Blocks, unsigned Lanes>
void one_lane_after_another(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks) {
  for (unsigned lane = 0; lane < Lanes; ++lane) {
    if (data[lane]) Blocks(state[lane], data[lane], blocks);
  }
}

#if ORVANE_HAVE_SHANI_BACKEND
void shani_pair(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks) {
  if (data[0] && data[1]) {
    sha256_blocks_shani_x2(state[0], data[0], state[1], data[1], blocks);
  } else if (data[0] || data[1]) {
    const unsigned lane = data[0] ? 0 : 1;
    sha256_blocks_shani(state[lane], data[lane], blocks);
  }
}
#endif

// The portable one first.
const LaneKernel kLaneKernels[] = {
    {"scalar-lanes", 8, every_cpu, one_lane_after_another<sha256_blocks_scalar, 8>},
#if ORVANE_HAVE_SHANI_BACKEND
    {"sha-ni-x2", 2, cpu_has_sha_extensions, shani_pair},
#endif
#if ORVANE_HAVE_MB_AVX512
    {"avx512-x16", 16, cpu_has_avx512_mb, sha256_mb_avx512},
#endif
#if ORVANE_HAVE_MB_AVX2
    {"avx2-x8", 8, cpu_has_avx2_bmi2, sha256_mb_avx2},
#endif
#if ORVANE_HAVE_ARM_SHA2_BACKEND
    {"arm-sha2-lanes", 8, cpu_has_arm_sha2, one_lane_after_another<sha256_blocks_arm_sha2, 8>},
#endif
};
constexpr std::size_t kKernelCount = sizeof kLaneKernels / sizeof kLaneKernels[0];

// 0 unknown, 1 unusable, 2 usable; constant-initialised, so no init guard a
// fork could leave held.
std::atomic<int> kernel_verdicts[kKernelCount];

const LaneKernel* kernel_named(const char* name) {
  for (const LaneKernel& k : kLaneKernels) {
    if (std::strcmp(k.name, name) == 0) return &k;
  }
  return nullptr;
}

void store_be32(std::uint8_t* out, std::uint32_t word) {
  out[0] = static_cast<std::uint8_t>(word >> 24);
  out[1] = static_cast<std::uint8_t>(word >> 16);
  out[2] = static_cast<std::uint8_t>(word >> 8);
  out[3] = static_cast<std::uint8_t>(word);
}

// The padded message blocks of a known text of at most 119 bytes.
std::size_t pad_known(const char* text, std::uint8_t (*blocks)[64]) {
  const std::size_t length = std::strlen(text);
  const std::size_t count = length + 9 <= 64 ? 1 : 2;
  std::uint8_t* out = blocks[0];
  std::memset(out, 0, 64 * count);
  std::memcpy(out, text, length);
  out[length] = 0x80;
  const std::uint64_t bits = 8 * std::uint64_t{length};
  store_be32(out + 64 * count - 8, static_cast<std::uint32_t>(bits >> 32));
  store_be32(out + 64 * count - 4, static_cast<std::uint32_t>(bits));
  return count;
}

// One-block messages in alternate lanes, one lane left idle, then a
// two-block message in every lane.
bool known_answers(const LaneKernel& kernel) {
  std::uint8_t empty[2][64], abc[2][64], two[2][64];
  pad_known(kSha256EmptyMessage.message, empty);
  pad_known(kSha256Abc.message, abc);
  if (pad_known(kSha256TwoBlocks.message, two) != 2) return false;

  std::uint32_t state[kMaxLanes][8];
  const std::uint8_t* data[kMaxLanes];
  const unsigned idle = kernel.lanes - 1;
  for (unsigned lane = 0; lane < kernel.lanes; ++lane) {
    std::memcpy(state[lane], kSha256InitialState, sizeof kSha256InitialState);
    data[lane] = lane == idle ? nullptr : lane % 2 ? abc[0] : empty[0];
  }
  kernel.blocks(state, data, 1);
  for (unsigned lane = 0; lane < kernel.lanes; ++lane) {
    if (lane == idle) {
      if (std::memcmp(state[lane], kSha256InitialState, sizeof kSha256InitialState) != 0) return false;
    } else if (sha256_digest_hex(state[lane]) != (lane % 2 ? kSha256Abc.digest : kSha256EmptyMessage.digest)) {
      return false;
    }
  }
  for (unsigned lane = 0; lane < kernel.lanes; ++lane) {
    std::memcpy(state[lane], kSha256InitialState, sizeof kSha256InitialState);
    data[lane] = two[0];
  }
  kernel.blocks(state, data, 2);
  for (unsigned lane = 0; lane < kernel.lanes; ++lane) {
    if (sha256_digest_hex(state[lane]) != kSha256TwoBlocks.digest) return false;
  }
  return true;
}

}  // namespace

std::vector<const LaneKernel*> compiled_lane_kernels() {
  std::vector<const LaneKernel*> out;
  for (const LaneKernel& k : kLaneKernels) out.push_back(&k);
  return out;
}

bool lane_kernel_usable(const LaneKernel& kernel) {
  const std::size_t index = static_cast<std::size_t>(&kernel - kLaneKernels);
  if (index >= kKernelCount) return kernel.cpu_supports() && known_answers(kernel);
  int verdict = kernel_verdicts[index].load(std::memory_order_relaxed);
  if (verdict == 0) {
    verdict = kernel.cpu_supports() && known_answers(kernel) ? 2 : 1;
    kernel_verdicts[index].store(verdict, std::memory_order_relaxed);
  }
  return verdict == 2;
}

const LaneKernel& lane_kernel_for(const Sha256Backend& backend) {
  static const char* const kVector[] = {"avx512-x16", "avx2-x8"};
  static const char* const kShani[] = {"sha-ni-x2"};
  static const char* const kArm[] = {"arm-sha2-lanes"};
  const char* const* begin = nullptr;
  const char* const* end = nullptr;
  if (std::strcmp(backend.name, "avx2") == 0) {
    begin = std::begin(kVector), end = std::end(kVector);
  } else if (std::strcmp(backend.name, "sha-ni") == 0) {
    begin = std::begin(kShani), end = std::end(kShani);
  } else if (std::strcmp(backend.name, "arm-sha2") == 0) {
    begin = std::begin(kArm), end = std::end(kArm);
  }
  for (; begin != end; ++begin) {
    const LaneKernel* k = kernel_named(*begin);
    if (k && lane_kernel_usable(*k)) return *k;
  }
  return kLaneKernels[0];
}

MultiSha256::MultiSha256() : MultiSha256(current_backend(), lane_kernel_for(current_backend())) {}

MultiSha256::MultiSha256(const Sha256Backend& backend, const LaneKernel& kernel) : backend_(&backend), kernel_(&kernel) {
  for (unsigned lane = 0; lane < kMaxLanes; ++lane) start(lane);
}

void MultiSha256::start(unsigned lane) {
  std::memcpy(state_[lane], kSha256InitialState, sizeof kSha256InitialState);
  buffered_[lane] = 0;
  bytes_[lane] = 0;
}

// Whole blocks: all lanes that have some together, as far as the shortest
// goes, then again with the rest. Too few lanes left to fill the vector go
// one after the other through the one-stream path, which is then faster.
void MultiSha256::compress(const std::uint8_t** data, std::size_t* blocks) {
  const unsigned lanes = kernel_->lanes;
  for (;;) {
    unsigned active = 0;
    std::size_t shortest = 0;
    for (unsigned lane = 0; lane < lanes; ++lane) {
      if (blocks[lane] == 0) continue;
      shortest = active == 0 ? blocks[lane] : std::min(shortest, blocks[lane]);
      ++active;
    }
    if (active == 0) return;
    if (active == 1 || active <= lanes / 4) {
      for (unsigned lane = 0; lane < lanes; ++lane) {
        if (blocks[lane] == 0) continue;
        backend_->blocks(state_[lane], data[lane], blocks[lane]);
        data[lane] += 64 * blocks[lane];
        blocks[lane] = 0;
      }
      return;
    }
    const std::uint8_t* run[kMaxLanes];
    for (unsigned lane = 0; lane < lanes; ++lane) run[lane] = blocks[lane] ? data[lane] : nullptr;
    kernel_->blocks(state_, run, shortest);
    for (unsigned lane = 0; lane < lanes; ++lane) {
      if (blocks[lane] == 0) continue;
      data[lane] += 64 * shortest;
      blocks[lane] -= shortest;
    }
  }
}

void MultiSha256::update(const LanePiece* pieces) {
  const unsigned lanes = kernel_->lanes;
  const std::uint8_t* data[kMaxLanes];
  std::size_t blocks[kMaxLanes];
  std::size_t rest[kMaxLanes];
  for (unsigned lane = 0; lane < lanes; ++lane) {
    const std::uint8_t* in = static_cast<const std::uint8_t*>(pieces[lane].data);
    std::size_t length = pieces[lane].length;
    bytes_[lane] += length;
    // A partly filled block first; only a lane fed pieces of odd lengths has one.
    if (buffered_[lane] != 0 && length != 0) {
      const std::size_t take = std::min<std::size_t>(64 - buffered_[lane], length);
      std::memcpy(tail_[lane] + buffered_[lane], in, take);
      buffered_[lane] += static_cast<std::uint32_t>(take);
      in += take;
      length -= take;
      if (buffered_[lane] == 64) {
        backend_->block(state_[lane], tail_[lane]);
        buffered_[lane] = 0;
      }
    }
    data[lane] = in;
    blocks[lane] = length / 64;
    rest[lane] = length % 64;
  }
  compress(data, blocks);
  for (unsigned lane = 0; lane < lanes; ++lane) {
    if (rest[lane] == 0) continue;
    std::memcpy(tail_[lane] + buffered_[lane], data[lane], rest[lane]);
    buffered_[lane] += static_cast<std::uint32_t>(rest[lane]);
  }
}

std::string MultiSha256::finish(unsigned lane) {
  std::uint8_t* block = tail_[lane];
  std::uint32_t used = buffered_[lane];
  block[used++] = 0x80;
  if (used > 56) {
    std::memset(block + used, 0, 64 - used);
    backend_->block(state_[lane], block);
    used = 0;
  }
  std::memset(block + used, 0, 56 - used);
  const std::uint64_t bits = bytes_[lane] * 8;
  store_be32(block + 56, static_cast<std::uint32_t>(bits >> 32));
  store_be32(block + 60, static_cast<std::uint32_t>(bits));
  backend_->block(state_[lane], block);
  std::string hex = sha256_digest_hex(state_[lane]);
  start(lane);
  return hex;
}

}  // namespace orvane
