// Once-per-process choice of the SHA-256 backend.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sha256/sha256.h"

namespace orvane {

// Runs `block` once over the padded single-block message and compares the
// digest text; `length` must be at most 55.
bool backend_self_test(BlockFunction block, const char* message, std::size_t length,
                       const char* expected);

// The backend for a requested name; nullptr counts as the empty name. A
// named backend is taken when this processor has it and it passes its
// self-tests; otherwise the automatic choice: "sha-ni", then "avx2", then
// "arm-sha2", whichever is first usable, else "scalar".
const Sha256Backend& resolve_backend(const char* requested);

// Every backend this build has, "scalar" first, whether this processor runs
// it or not (for tests).
std::vector<const Sha256Backend*> compiled_backends();

// "scalar" and every backend this processor runs correctly, in the order of
// preference after the portable one.
std::vector<const Sha256Backend*> available_backends();

// Resolved from OD_SHA256_BACKEND on first use.
const Sha256Backend& current_backend();

// Installs what resolve_backend(name) gives; true when that honours the name.
bool force_backend(const char* name);
std::string hash_backend();

}  // namespace orvane
