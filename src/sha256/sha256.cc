/*
 * Turns input of arbitrary lengths into 64-byte blocks for the backend. An update first completes
 * the block left over from earlier calls, then compresses whole blocks directly from the input,
 * and buffers the remainder. Between calls fewer than 64 bytes are buffered, which final_hex
 * relies on when it pads.
 */
#include "sha256/sha256.h"

#include <algorithm>
#include <cstring>

#include "sha256/sha256_backend.h"
#include "sha256/sha256_constants.h"

namespace orvane {

Sha256::Sha256() : Sha256(current_backend()) {}

// Only the pointer is kept, so the backend must outlive the hasher.
Sha256::Sha256(const Sha256Backend& backend) : backend_(&backend) {
  std::memcpy(state_, kSha256InitialState, sizeof(state_));
}

// Completes a partly filled block from the front of the input; returns the
// bytes taken.
std::size_t Sha256::top_up(const std::uint8_t* in, std::size_t length) {
  // With 10 bytes buffered, an input of 100 gives up 54 to complete the block, leaving 46 for the
  // caller.
  if (buffered_ == 0) return 0;
  const std::size_t take = std::min<std::size_t>(64 - buffered_, length);
  std::memcpy(buffer_ + buffered_, in, take);
  buffered_ += static_cast<std::uint32_t>(take);
  if (buffered_ == 64) {
    backend_->block(state_, buffer_);
    buffered_ = 0;
  }
  return take;
}

void Sha256::keep_tail(const std::uint8_t* in, std::size_t length) {
  // Returning early matters when top_up has put the whole input into a still unfinished block:
  // setting the count to 0 would drop those bytes.
  if (length == 0) return;
  std::memcpy(buffer_, in, length);
  buffered_ = static_cast<std::uint32_t>(length);
}

void Sha256::update(const void* data, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  const std::size_t used = top_up(in, length);
  // Whole blocks straight from the caller's memory, in one call, so the
  // backend can keep its state in registers between blocks.
  const std::size_t blocks = (length - used) / 64;
  if (blocks > 0) backend_->blocks(state_, in + used, blocks);
  keep_tail(in + used + 64 * blocks, length - used - 64 * blocks);
  bytes_ += length;
}

void update_both(Sha256& a, Sha256& b, const void* data, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  // The two hashers' blocks start at different places in the input when
  // their buffers hold different amounts.
  const std::size_t used_a = a.top_up(in, length);
  const std::size_t used_b = b.top_up(in, length);
  const std::size_t blocks_a = (length - used_a) / 64;
  const std::size_t blocks_b = (length - used_b) / 64;
  const std::size_t together = std::min(blocks_a, blocks_b);
  // For 128 bytes with `a` empty and `b` holding 10, `a` has 2 blocks from byte 0 and `b` has 1
  // from byte 54. One pair runs together, `a` compresses its second block alone, and `b` keeps 10
  // bytes.
  if (together > 0) a.backend_->blocks_x2(a.state_, in + used_a, b.state_, in + used_b, together);
  if (blocks_a > together) a.backend_->blocks(a.state_, in + used_a + 64 * together, blocks_a - together);
  if (blocks_b > together) b.backend_->blocks(b.state_, in + used_b + 64 * together, blocks_b - together);
  a.keep_tail(in + used_a + 64 * blocks_a, length - used_a - 64 * blocks_a);
  b.keep_tail(in + used_b + 64 * blocks_b, length - used_b - 64 * blocks_b);
  a.bytes_ += length;
  b.bytes_ += length;
}

std::string Sha256::final_hex() {
  const std::uint32_t b = buffered_;
  buffer_[b] = 0x80;
  // The length needs the last 8 bytes. At b = 55 the marker just fits before it; at b = 56 it does
  // not, so this block is zero-filled and compressed, and the length goes into a further one.
  if (b >= 56) {
    std::memset(buffer_ + b + 1, 0, 63 - b);
    backend_->block(state_, buffer_);
    std::memset(buffer_, 0, 56);
  } else {
    std::memset(buffer_ + b + 1, 0, 55 - b);
  }
  const std::uint64_t bits = bytes_ * 8;
  // Big-endian, highest byte first: a 3-byte message stores 24 in the last byte.
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  backend_->block(state_, buffer_);
  return sha256_digest_hex(state_);
}

std::string sha256_hex(const void* data, std::size_t length) {
  Sha256 h;
  h.update(data, length);
  return h.final_hex();
}

}  // namespace orvane
