#include "sha256/sha256_backend.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "os/platform.h"
#include "sha256/platform_macros.h"
#include "sha256/sha256_arm_sha2_check.h"
#include "sha256/sha256_avx2_check.h"
#include "sha256/sha256_block_arm_sha2.h"
#include "sha256/sha256_block_avx2.h"
#include "sha256/sha256_block_avx2_vl.h"
#include "sha256/sha256_block_scalar.h"
#include "sha256/sha256_block_shani.h"
#include "sha256/sha256_constants.h"
#include "sha256/sha256_lane_timing.h"
#include "sha256/sha256_mb.h"
#include "sha256/sha256_shani_check.h"

namespace orvane {
namespace {

bool every_cpu() { return true; }

// The two-stream entry of a backend without a two-stream kernel: only the
// SHA-NI rounds wait long enough on each other for interleaving to pay.
template <BlocksFunction Blocks>
void one_stream_then_the_other(std::uint32_t* state_a, const std::uint8_t* a, std::uint32_t* state_b,
                               const std::uint8_t* b, std::size_t blocks) {
  Blocks(state_a, a, blocks);
  Blocks(state_b, b, blocks);
}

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

// The multi-block and two-stream entries, which do most of the hashing, take
// their own paths for pairs of blocks and for a lone last one; they must
// agree with the block function over five blocks, the second stream at an
// odd address.
bool entries_agree(const Sha256Backend& b) {
  std::uint8_t data[5 * 64 + 17];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 167 + 13);
  const std::uint8_t* second = data + 17;
  std::uint32_t one_a[8], one_b[8], many_a[8], many_b[8], x2_a[8], x2_b[8];
  for (std::uint32_t i = 0; i < 8; ++i) {
    one_a[i] = many_a[i] = x2_a[i] = 0x9e3779b9u * (i + 1);
    one_b[i] = many_b[i] = x2_b[i] = ~one_a[i];
  }
  for (int i = 0; i < 5; ++i) {
    b.block(one_a, data + 64 * i);
    b.block(one_b, second + 64 * i);
  }
  b.blocks(many_a, data, 5);
  b.blocks(many_b, second, 5);
  b.blocks_x2(x2_a, data, x2_b, second, 5);
  return std::memcmp(one_a, many_a, sizeof one_a) == 0 && std::memcmp(one_b, many_b, sizeof one_b) == 0 &&
         std::memcmp(one_a, x2_a, sizeof one_a) == 0 && std::memcmp(one_b, x2_b, sizeof one_b) == 0;
}

bool passes_known_answer(BlockFunction block, const Sha256KnownAnswer& known) {
  return backend_self_test(block, known.message, std::strlen(known.message), known.digest);
}

bool known_answers_and_entries_agree(const Sha256Backend& b) {
  return passes_known_answer(b.block, kSha256EmptyMessage) && passes_known_answer(b.block, kSha256Abc) &&
         entries_agree(b);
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
  for (int i = 0; i < 8; ++i) out[64 * count - 8 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return count;
}

// One-block messages in alternate lanes, one lane left idle, then a
// two-block message in every lane.
bool lanes_give_known_answers(const LaneKernel& kernel) {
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

const LaneKernel kScalarLanes{"scalar-lanes", 8, every_cpu, lanes_give_known_answers,
                              one_lane_after_another<sha256_blocks_scalar, 8>};
#if ORVANE_HAVE_SHANI_BACKEND
const LaneKernel kShaniPair{"sha-ni-x2", 2, cpu_has_sha_extensions, lanes_give_known_answers, shani_pair};
#endif
#if ORVANE_HAVE_MB_AVX512
const LaneKernel kAvx512Lanes{"avx512-x16", 16, cpu_has_avx512_mb, lanes_give_known_answers, sha256_mb_avx512};
#endif
#if ORVANE_HAVE_MB_AVX2
const LaneKernel kAvx2Lanes{"avx2-x8", 8, cpu_has_avx2_bmi2, lanes_give_known_answers, sha256_mb_avx2};
#endif
#if ORVANE_HAVE_ARM_SHA2_BACKEND
const LaneKernel kArmSha2Lanes{"arm-sha2-lanes", 8, cpu_has_arm_sha2, lanes_give_known_answers,
                               one_lane_after_another<sha256_blocks_arm_sha2, 8>};
#endif

// Every lane kernel, the portable one first.
const LaneKernel* const kLaneKernels[] = {
    &kScalarLanes,
#if ORVANE_HAVE_SHANI_BACKEND
    &kShaniPair,
#endif
#if ORVANE_HAVE_MB_AVX512
    &kAvx512Lanes,
#endif
#if ORVANE_HAVE_MB_AVX2
    &kAvx2Lanes,
#endif
#if ORVANE_HAVE_ARM_SHA2_BACKEND
    &kArmSha2Lanes,
#endif
};
constexpr std::size_t kLaneKernelCount = sizeof kLaneKernels / sizeof kLaneKernels[0];

// 0 unknown, 1 unusable, 2 usable; constant-initialised, so no init guard a
// fork could leave held.
std::atomic<int> lane_kernel_verdicts[kLaneKernelCount];

// Each backend's lane kernels, ending with the portable one; where more
// than one runs, lane_kernel_for times them. The order settles ties only.
// Neither of SHA-NI's pair and the vector kernels wins everywhere: on a Xeon
// with both, the 16-lane kernel hashed 1.7 times what the pair did over its
// lanes; on an EPYC without AVX-512 the pair hashed 2.4 times the 8-lane
// kernel; and Zen 4 runs AVX-512 at half width. The vector backend leaves
// the pair out, as it runs only where SHA-NI does not or was refused. Every
// other backend runs its lanes one after the other.
const LaneKernel* const kScalarLaneChoice[] = {&kScalarLanes};
#if ORVANE_HAVE_SHANI_BACKEND
const LaneKernel* const kShaniLaneChoice[] = {&kShaniPair,
#if ORVANE_HAVE_MB_AVX512
                                              &kAvx512Lanes,
#endif
#if ORVANE_HAVE_MB_AVX2
                                              &kAvx2Lanes,
#endif
                                              &kScalarLanes};
#endif
#if ORVANE_HAVE_AVX2_BACKEND
const LaneKernel* const kVectorLaneChoice[] = {
#if ORVANE_HAVE_MB_AVX512
    &kAvx512Lanes,
#endif
#if ORVANE_HAVE_MB_AVX2
    &kAvx2Lanes,
#endif
    &kScalarLanes};
#endif
#if ORVANE_HAVE_ARM_SHA2_BACKEND
const LaneKernel* const kArmSha2LaneChoice[] = {&kArmSha2Lanes, &kScalarLanes};
#endif

template <std::size_t N>
constexpr LaneKernelList list_of(const LaneKernel* const (&kernels)[N]) {
  return {kernels, N};
}

// The portable backend first, then the accelerated ones in the order the
// automatic choice tries them.
const Sha256Backend kBackends[] = {
    {"scalar", "scalar", every_cpu, known_answers_and_entries_agree, sha256_block_scalar, sha256_blocks_scalar,
     one_stream_then_the_other<sha256_blocks_scalar>, false, list_of(kScalarLaneChoice)},
#if ORVANE_HAVE_SHANI_BACKEND
    {"sha-ni", "sha-ni", cpu_has_sha_extensions, known_answers_and_entries_agree, sha256_block_shani,
     sha256_blocks_shani, sha256_blocks_shani_x2, true, list_of(kShaniLaneChoice)},
#endif
// Two builds answer to "avx2": the one whose schedule also uses AVX-512VL
// where the processor has it (about 5% faster), else the AVX2-only one.
#if ORVANE_HAVE_AVX2_VL_BACKEND
    {"avx2", "avx2-vl", cpu_has_avx2_avx512vl, known_answers_and_entries_agree, sha256_block_avx2_vl,
     sha256_blocks_avx2_vl, one_stream_then_the_other<sha256_blocks_avx2_vl>, false, list_of(kVectorLaneChoice)},
#endif
#if ORVANE_HAVE_AVX2_BACKEND
    {"avx2", "avx2", cpu_has_avx2_bmi2, known_answers_and_entries_agree, sha256_block_avx2, sha256_blocks_avx2,
     one_stream_then_the_other<sha256_blocks_avx2>, false, list_of(kVectorLaneChoice)},
#endif
#if ORVANE_HAVE_ARM_SHA2_BACKEND
    {"arm-sha2", "arm-sha2", cpu_has_arm_sha2, known_answers_and_entries_agree, sha256_block_arm_sha2,
     sha256_blocks_arm_sha2, one_stream_then_the_other<sha256_blocks_arm_sha2>, false, list_of(kArmSha2LaneChoice)},
#endif
};
const Sha256Backend& kScalar = kBackends[0];
constexpr std::size_t kBackendCount = sizeof kBackends / sizeof kBackends[0];

// The choice is an immutable table entry published through one atomic
// pointer: once it is set, hashers read it without taking any lock. The
// mutex only makes the first resolution happen once and orders it with
// force_backend. Both are constant-initialised, so no init guard exists.
struct BackendState {
  std::mutex mutex;
  std::atomic<const Sha256Backend*> backend{nullptr};  // nullptr until resolved
};

BackendState backend_state;

// The lane kernels chosen, published the same way. The mutex makes each
// backend's measurement and the reading of OD_SHA256_LANES happen once, and
// orders them with force_lane_kernel; all of it is constant-initialised.
struct LaneState {
  std::mutex mutex;
  std::atomic<bool> environment_read{false};
  std::atomic<const LaneKernel*> forced{nullptr};
  // By index in kBackends, then by how many threads run the kernel at once
  // (index 0 unused); nullptr until measured.
  std::atomic<const LaneKernel*> measured[kBackendCount][kMostTimedThreads + 1]{};
};

LaneState lane_state;

const Sha256Backend* installed_backend() { return backend_state.backend.load(std::memory_order_acquire); }

// A fork while another thread resolves or measures leaves the child's copy
// of a mutex held by a thread that does not exist there. What it was
// deciding is still unpublished in that copy, so the child gets fresh
// mutexes and decides again on first use. No prepare handler: fork never
// waits for these locks.
void reset_mutexes_in_child() {
  new (&backend_state.mutex) std::mutex;
  new (&lane_state.mutex) std::mutex;
}

[[maybe_unused]] const bool fork_handler_registered = os::at_fork(nullptr, nullptr, reset_mutexes_in_child);

bool usable(const Sha256Backend& b) { return b.cpu_supports() && b.self_test(b); }

void ensure_backend_resolved() {
  if (installed_backend() != nullptr) return;
  std::lock_guard<std::mutex> lock(backend_state.mutex);
  if (installed_backend() != nullptr) return;
  backend_state.backend.store(&resolve_backend(std::getenv("OD_SHA256_BACKEND")), std::memory_order_release);
}

}  // namespace

bool backend_self_test(BlockFunction block, const char* message, std::size_t length, const char* expected) {
  if (length > 55) return false;
  // One block: the hasher needs no other entry.
  const Sha256Backend probe{"self-test", "self-test", every_cpu, nullptr, block, nullptr, nullptr, false, {}};
  Sha256 hasher(probe);
  hasher.update(message, length);
  return hasher.final_hex() == expected;
}

const Sha256Backend& resolve_backend(const char* requested) {
  if (requested) {
    for (const Sha256Backend& b : kBackends) {
      if (std::strcmp(requested, b.name) == 0 && usable(b)) return b;
    }
  }
  // Every other name, and a named backend this processor lacks.
  for (const Sha256Backend& b : kBackends) {
    if (&b != &kScalar && usable(b)) return b;
  }
  return kScalar;
}

std::vector<const Sha256Backend*> compiled_backends() {
  std::vector<const Sha256Backend*> out;
  for (const Sha256Backend& b : kBackends) out.push_back(&b);
  return out;
}

std::vector<const Sha256Backend*> available_backends() {
  std::vector<const Sha256Backend*> out;
  for (const Sha256Backend& b : kBackends) {
    if (usable(b)) out.push_back(&b);
  }
  return out;
}

const Sha256Backend& current_backend() {
  ensure_backend_resolved();
  return *installed_backend();
}

std::string hash_backend() { return current_backend().name; }

bool force_backend(const char* name) {
  const Sha256Backend& chosen = resolve_backend(name);
  const std::string requested = name ? name : "";
  const bool ok = requested.empty() || requested == "auto" || requested == chosen.name;
  // Under the mutex, so that a first resolution running meanwhile cannot
  // replace the forced choice with the environment's.
  std::lock_guard<std::mutex> lock(backend_state.mutex);
  backend_state.backend.store(&chosen, std::memory_order_release);
  return ok;
}

namespace {

const LaneKernel* usable_lane_kernel_named(const char* name) {
  if (name == nullptr) return nullptr;
  for (const LaneKernel* k : kLaneKernels) {
    if (std::strcmp(name, k->name) == 0) return lane_kernel_usable(*k) ? k : nullptr;
  }
  return nullptr;
}

void read_lanes_environment_once() {
  if (lane_state.environment_read.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(lane_state.mutex);
  if (lane_state.environment_read.load(std::memory_order_relaxed)) return;
  if (const LaneKernel* named = usable_lane_kernel_named(std::getenv("OD_SHA256_LANES"))) {
    lane_state.forced.store(named, std::memory_order_release);
  }
  lane_state.environment_read.store(true, std::memory_order_release);
}

std::size_t backend_index(const Sha256Backend& backend) {
  for (std::size_t i = 0; i < kBackendCount; ++i) {
    if (&kBackends[i] == &backend) return i;
  }
  return kBackendCount;
}

// The portable kernel ends every list; like the scalar backend, it is the
// last resort even if its self-test fails.
const LaneKernel& first_usable(const LaneKernelList& kernels) {
  for (const LaneKernel* k : kernels) {
    if (k != &kScalarLanes && lane_kernel_usable(*k)) return *k;
  }
  return kScalarLanes;
}

}  // namespace

std::vector<const LaneKernel*> compiled_lane_kernels() { return {std::begin(kLaneKernels), std::end(kLaneKernels)}; }

bool lane_kernel_usable(const LaneKernel& kernel) {
  const auto* found = std::find(std::begin(kLaneKernels), std::end(kLaneKernels), &kernel);
  if (found == std::end(kLaneKernels)) return kernel.cpu_supports() && kernel.self_test(kernel);
  std::atomic<int>& cached = lane_kernel_verdicts[found - std::begin(kLaneKernels)];
  int verdict = cached.load(std::memory_order_relaxed);
  if (verdict == 0) {
    verdict = kernel.cpu_supports() && kernel.self_test(kernel) ? 2 : 1;
    cached.store(verdict, std::memory_order_relaxed);
  }
  return verdict == 2;
}

const LaneKernel& fastest_lane_kernel(const LaneKernelList& kernels, unsigned at_once) {
  constexpr std::size_t kMostTimed = 8;  // more than any list holds
  const LaneKernel* candidates[kMostTimed];
  std::size_t count = 0;
  for (const LaneKernel* k : kernels) {
    if (k != &kScalarLanes && count < kMostTimed && lane_kernel_usable(*k)) candidates[count++] = k;
  }
  if (count == 0) return kScalarLanes;
  double speed[kMostTimed];
  if (count == 1 || !time_lane_kernels(candidates, count, speed, at_once)) return *candidates[0];
  std::size_t best = 0;
  for (std::size_t i = 1; i < count; ++i) {
    if (speed[i] > speed[best]) best = i;
  }
  return *candidates[best];
}

const LaneKernel& lane_kernel_for(const Sha256Backend& backend, unsigned at_once) {
  read_lanes_environment_once();
  if (const LaneKernel* forced = lane_state.forced.load(std::memory_order_acquire)) return *forced;
  const std::size_t index = backend_index(backend);
  // A backend of a test's own making: its list's order, unmeasured.
  if (index == kBackendCount) return first_usable(backend.lane_kernels);
  at_once = std::clamp(at_once, 1u, kMostTimedThreads);
  std::atomic<const LaneKernel*>& measured = lane_state.measured[index][at_once];
  if (const LaneKernel* known = measured.load(std::memory_order_acquire)) return *known;
  std::lock_guard<std::mutex> lock(lane_state.mutex);
  if (const LaneKernel* known = measured.load(std::memory_order_relaxed)) return *known;
  const LaneKernel& chosen = fastest_lane_kernel(backend.lane_kernels, at_once);
  measured.store(&chosen, std::memory_order_release);
  return chosen;
}

bool force_lane_kernel(const char* name) {
  const LaneKernel* named = usable_lane_kernel_named(name);
  if (named == nullptr) return false;
  // The environment, if not read yet, must not override this later.
  std::lock_guard<std::mutex> lock(lane_state.mutex);
  lane_state.environment_read.store(true, std::memory_order_release);
  lane_state.forced.store(named, std::memory_order_release);
  return true;
}

void reset_lane_kernel() {
  std::lock_guard<std::mutex> lock(lane_state.mutex);
  lane_state.environment_read.store(true, std::memory_order_release);
  lane_state.forced.store(nullptr, std::memory_order_release);
}

}  // namespace orvane
