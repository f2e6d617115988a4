// Multi-buffer SHA-256 compression for x86-64: 8 streams per AVX2 register,
// 16 per AVX-512 register.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha256/platform_macros.h"

namespace orvane {

#if ORVANE_HAVE_MB_AVX2
// Compresses `blocks` consecutive 64-byte blocks of each of 8 lanes into
// that lane's state; a lane whose data is null keeps its state. Needs AVX2
// (cpu_has_avx2_bmi2); unaligned data and states are fine.
void sha256_mb_avx2(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks);
#endif

#if ORVANE_HAVE_MB_AVX512
// The same for 16 lanes; needs AVX-512F, BW and VL (cpu_has_avx512_mb).
void sha256_mb_avx512(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks);
#endif

}  // namespace orvane
