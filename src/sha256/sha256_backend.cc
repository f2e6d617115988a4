#include "sha256/sha256_backend.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "sha256/sha256_arm_sha2_check.h"
#include "sha256/sha256_avx2_check.h"
#include "sha256/sha256_block_arm_sha2.h"
#include "sha256/sha256_block_avx2.h"
#include "sha256/sha256_block_scalar.h"
#include "sha256/sha256_block_shani.h"
#include "sha256/sha256_shani_check.h"

namespace orvane {

const Sha256Backend kScalarBackend{"scalar", sha256_block_scalar, sha256_blocks_scalar};
const Sha256Backend kShaniBackend{"sha-ni", sha256_block_shani, sha256_blocks_shani};
const Sha256Backend kAvx2Backend{"avx2", sha256_block_avx2, sha256_blocks_avx2};
const Sha256Backend kArmSha2Backend{"arm-sha2", sha256_block_arm_sha2, sha256_blocks_arm_sha2};

namespace {

// From FIPS 180-4 examples (SHA-256 of "" and "abc").
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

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

[[maybe_unused]] const int fork_handler_registered = ::pthread_atfork(nullptr, nullptr, reset_mutex_in_child);

// The accelerated backends, in the order the automatic choice tries them;
// the portable one is the last resort and needs no entry.
struct Candidate {
  const Sha256Backend* backend;
  bool (*cpu_supports)();
};
const Candidate kCandidates[] = {
    {&kShaniBackend, cpu_has_sha_extensions},
    {&kAvx2Backend, cpu_has_avx2_bmi2},
    {&kArmSha2Backend, cpu_has_arm_sha2},
};

bool passes_self_tests(BlockFunction block) {
  return backend_self_test(block, "", 0, kEmptyDigest) && backend_self_test(block, "abc", 3, kAbcDigest);
}

// The multi-block function, which does most of the hashing, takes its own
// paths for pairs of blocks and for a lone last one; it must agree with the
// block function over five blocks.
bool multi_block_agrees(const Sha256Backend& b) {
  std::uint8_t data[5 * 64];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 167 + 13);
  std::uint32_t one[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint32_t many[8];
  std::memcpy(many, one, sizeof many);
  for (int i = 0; i < 5; ++i) b.block(one, data + 64 * i);
  b.blocks(many, data, 5);
  return std::memcmp(one, many, sizeof one) == 0;
}

bool usable(const Candidate& c) {
  return c.cpu_supports() && passes_self_tests(c.backend->block) && multi_block_agrees(*c.backend);
}

}  // namespace

bool backend_self_test(BlockFunction block, const char* message, std::size_t length,
                       const char* expected) {
  if (length > 55) return false;
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint8_t block_bytes[64] = {};
  if (length > 0) std::memcpy(block_bytes, message, length);
  block_bytes[length] = 0x80;
  const std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
  for (int i = 0; i < 8; ++i) block_bytes[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  block(state, block_bytes);
  std::uint8_t digest[32];
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
  }
  return to_hex(digest, 32) == expected;
}

const Sha256Backend& resolve_backend(const char* requested) {
  if (requested && std::strcmp(requested, "scalar") == 0 && passes_self_tests(sha256_block_scalar)) {
    return kScalarBackend;
  }
  if (requested) {
    for (const Candidate& c : kCandidates) {
      if (std::strcmp(requested, c.backend->name) == 0 && usable(c)) return *c.backend;
    }
  }
  // Every other name, and a named backend this processor lacks.
  for (const Candidate& c : kCandidates) {
    if (usable(c)) return *c.backend;
  }
  return kScalarBackend;
}

std::vector<const Sha256Backend*> available_backends() {
  std::vector<const Sha256Backend*> out{&kScalarBackend};
  for (const Candidate& c : kCandidates) {
    if (usable(c)) out.push_back(c.backend);
  }
  return out;
}

void ensure_backend_resolved() {
  if (installed_backend() != nullptr) return;
  std::lock_guard<std::mutex> lock(backend_state.mutex);
  if (installed_backend() != nullptr) return;
  backend_state.backend.store(&resolve_backend(std::getenv("OD_SHA256_BACKEND")), std::memory_order_release);
}

const Sha256Backend& current_backend() {
  ensure_backend_resolved();
  return *installed_backend();
}

BlockFunction current_block_function() { return current_backend().block; }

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
