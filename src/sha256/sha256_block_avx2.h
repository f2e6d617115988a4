// SHA-256 compression with AVX2 and BMI2, for x86-64 processors without the
// SHA extensions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha256/platform_macros.h"

#if ORVANE_HAVE_AVX2_BACKEND

namespace orvane {

// Require AVX2, BMI1 and BMI2 (see cpu_has_avx2_bmi2); unaligned state and
// blocks are fine.
void sha256_block_avx2(std::uint32_t* state, const std::uint8_t* block);
// Consecutive blocks, two at a time: one vector schedule serves both.
void sha256_blocks_avx2(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

}  // namespace orvane

#endif
