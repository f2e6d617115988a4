// Portable SHA-256 compression of one block; runs on every CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

void sha256_block_scalar(std::uint32_t* state, const std::uint8_t* block);
void sha256_blocks_scalar(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

}  // namespace orvane
