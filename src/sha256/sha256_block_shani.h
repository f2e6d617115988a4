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

// Compresses `blocks` blocks from `a` into `state_a` and as many from `b`
// into `state_b`; the same result as two sha256_blocks_shani calls. One
// stream alone waits on each round's result; two keep the SHA unit busy.
// Requires what sha256_blocks_shani requires; where the extensions cannot be
// compiled it runs the two streams one after the other.
void sha256_blocks_shani_x2(std::uint32_t* state_a, const std::uint8_t* a, std::uint32_t* state_b,
                            const std::uint8_t* b, std::size_t blocks);

}  // namespace orvane
