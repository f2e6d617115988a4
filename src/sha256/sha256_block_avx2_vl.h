// The AVX2 kernel with a message schedule that also uses AVX-512VL, for the
// x86-64 servers that have AVX-512 but not the SHA extensions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha256/platform_macros.h"

#if ORVANE_HAVE_AVX2_VL_BACKEND

namespace orvane {

// Require what sha256_block_avx2 does and AVX-512F and VL (see
// cpu_has_avx2_avx512vl); unaligned state and blocks are fine.
void sha256_block_avx2_vl(std::uint32_t* state, const std::uint8_t* block);
void sha256_blocks_avx2_vl(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

}  // namespace orvane

#endif
