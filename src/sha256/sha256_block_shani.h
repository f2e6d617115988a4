// SHA-256 compression with the x86 SHA extensions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha256/platform_macros.h"

#if ORVANE_HAVE_SHANI_BACKEND

namespace orvane {

// Require SHA, SSSE3 and SSE4.1 (see cpu_has_sha_extensions); unaligned
// state and blocks are fine.
void sha256_block_shani(std::uint32_t* state, const std::uint8_t* block);
// Consecutive blocks with the state kept in registers in between.
void sha256_blocks_shani(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);
// Two streams interleaved: one stream alone waits on each round's result;
// two keep the SHA unit busy.
void sha256_blocks_shani_x2(std::uint32_t* state_a, const std::uint8_t* a, std::uint32_t* state_b,
                            const std::uint8_t* b, std::size_t blocks);

}  // namespace orvane

#endif
