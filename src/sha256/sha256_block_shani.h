// SHA-256 compression of one block with the x86 SHA extensions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

// Requires SHA, SSSE3 and SSE4.1 (see cpu_has_sha_extensions); unaligned
// state and block are fine.
void sha256_block_shani(std::uint32_t* state, const std::uint8_t* block);
// Consecutive blocks with the state kept in registers in between.
void sha256_blocks_shani(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

}  // namespace orvane
