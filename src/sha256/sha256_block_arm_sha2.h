// SHA-256 compression with the ARMv8 SHA-2 instructions (aarch64).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha256/platform_macros.h"

#if ORVANE_HAVE_ARM_SHA2_BACKEND

namespace orvane {

// Require the SHA-2 extension (see cpu_has_arm_sha2); unaligned state and
// blocks are fine.
void sha256_block_arm_sha2(std::uint32_t* state, const std::uint8_t* block);
void sha256_blocks_arm_sha2(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

}  // namespace orvane

#endif
