// Once-per-process choice of the SHA-256 backend.
#pragma once

#include <cstddef>
#include <string>

#include "sha256/sha256.h"

namespace orvane {

extern const Sha256Backend kScalarBackend;  // "scalar", every CPU
extern const Sha256Backend kShaniBackend;   // "sha-ni", needs cpu_has_sha_extensions()

// Runs `block` once over the padded single-block message and compares the
// digest text; `length` must be at most 55.
bool backend_self_test(BlockFunction block, const char* message, std::size_t length,
                       const char* expected);

// The backend for a requested name; nullptr counts as the empty name. Its
// name is always "scalar" or "sha-ni".
const Sha256Backend& resolve_backend(const char* requested);

// Resolves from OD_SHA256_BACKEND on first use.
void ensure_backend_resolved();
const Sha256Backend& current_backend();
BlockFunction current_block_function();

// Installs what resolve_backend(name) gives; true when that honours the name.
bool force_backend(const char* name);
std::string hash_backend();

}  // namespace orvane
