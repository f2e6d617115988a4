#include "sha256/sha256_backend.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "io/platform.h"
#include "sha256/platform_macros.h"
#include "sha256/sha256_arm_sha2_check.h"
#include "sha256/sha256_avx2_check.h"
#include "sha256/sha256_block_arm_sha2.h"
#include "sha256/sha256_block_avx2.h"
#include "sha256/sha256_block_avx2_vl.h"
#include "sha256/sha256_block_scalar.h"
#include "sha256/sha256_block_shani.h"
#include "sha256/sha256_constants.h"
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

// The portable backend first, then the accelerated ones in the order the
// automatic choice tries them.
const Sha256Backend kBackends[] = {
    {"scalar", "scalar", every_cpu, sha256_block_scalar, sha256_blocks_scalar, one_stream_then_the_other<sha256_blocks_scalar>},
#if ORVANE_HAVE_SHANI_BACKEND
    {"sha-ni", "sha-ni", cpu_has_sha_extensions, sha256_block_shani, sha256_blocks_shani, sha256_blocks_shani_x2},
#endif
// Two builds answer to "avx2": the one whose schedule also uses AVX-512VL
// where the processor has it (about 5% faster), else the AVX2-only one.
#if ORVANE_HAVE_AVX2_VL_BACKEND
    {"avx2", "avx2-vl", cpu_has_avx2_avx512vl, sha256_block_avx2_vl, sha256_blocks_avx2_vl,
     one_stream_then_the_other<sha256_blocks_avx2_vl>},
#endif
#if ORVANE_HAVE_AVX2_BACKEND
    {"avx2", "avx2", cpu_has_avx2_bmi2, sha256_block_avx2, sha256_blocks_avx2,
     one_stream_then_the_other<sha256_blocks_avx2>},
#endif
#if ORVANE_HAVE_ARM_SHA2_BACKEND
    {"arm-sha2", "arm-sha2", cpu_has_arm_sha2, sha256_block_arm_sha2, sha256_blocks_arm_sha2,
     one_stream_then_the_other<sha256_blocks_arm_sha2>},
#endif
};
const Sha256Backend& kScalar = kBackends[0];

// The choice is an immutable table entry published through one atomic
// pointer: once it is set, hashers read it without taking any lock. The
// mutex only makes the first resolution happen once and orders it with
// force_backend. Both are constant-initialised, so no init guard exists.
struct BackendState {
  std::mutex mutex;
  std::atomic<const Sha256Backend*> backend{nullptr};  // nullptr until resolved
};

BackendState backend_state;

const Sha256Backend* installed_backend() { return backend_state.backend.load(std::memory_order_acquire); }

// A fork while another thread resolves leaves the child's copy of the mutex
// held by a thread that does not exist there. The backend is still
// unpublished in that copy, so the child gets a fresh mutex and resolves
// again on first use. No prepare handler: fork never waits for this lock.
void reset_mutex_in_child() { new (&backend_state.mutex) std::mutex; }

[[maybe_unused]] const bool fork_handler_registered = os::at_fork(nullptr, nullptr, reset_mutex_in_child);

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

bool usable(const Sha256Backend& b) {
  return b.cpu_supports() && passes_known_answer(b.block, kSha256EmptyMessage) &&
         passes_known_answer(b.block, kSha256Abc) && entries_agree(b);
}

void ensure_backend_resolved() {
  if (installed_backend() != nullptr) return;
  std::lock_guard<std::mutex> lock(backend_state.mutex);
  if (installed_backend() != nullptr) return;
  backend_state.backend.store(&resolve_backend(std::getenv("OD_SHA256_BACKEND")), std::memory_order_release);
}

}  // namespace

bool backend_self_test(BlockFunction block, const char* message, std::size_t length,
                       const char* expected) {
  if (length > 55) return false;
  // One block: the hasher needs no other entry.
  const Sha256Backend probe{"self-test", "self-test", every_cpu, block, nullptr, nullptr};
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

}  // namespace orvane
