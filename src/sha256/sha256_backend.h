// Once-per-process choice of the SHA-256 backend.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sha256/sha256.h"

namespace orvane {

extern const Sha256Backend kScalarBackend;   // "scalar", every CPU
extern const Sha256Backend kShaniBackend;    // "sha-ni", needs cpu_has_sha_extensions()
extern const Sha256Backend kAvx2Backend;     // "avx2", needs cpu_has_avx2_bmi2()
extern const Sha256Backend kArmSha2Backend;  // "arm-sha2", needs cpu_has_arm_sha2()

// Runs `block` once over the padded single-block message and compares the
// digest text; `length` must be at most 55.
bool backend_self_test(BlockFunction block, const char* message, std::size_t length,
                       const char* expected);

// The backend for a requested name; nullptr counts as the empty name. A
// named backend is taken when this processor has it and it passes its
// self-tests; otherwise the automatic choice: "sha-ni", then "avx2", then
// "arm-sha2", whichever is first usable, else "scalar".
const Sha256Backend& resolve_backend(const char* requested);

// "scalar" and every backend this processor runs correctly, in the order of
// preference after the portable one.
std::vector<const Sha256Backend*> available_backends();

// Resolves from OD_SHA256_BACKEND on first use.
void ensure_backend_resolved();
const Sha256Backend& current_backend();
BlockFunction current_block_function();

// Installs what resolve_backend(name) gives; true when that honours the name.
bool force_backend(const char* name);
std::string hash_backend();

}  // namespace orvane
