/*
 * Hashes one message per lane, keeping a chaining state, a partial block and a byte count for
 * each. Input first completes a lane's partial block through the one-stream backend; whole blocks
 * then go through the lane kernel together while enough lanes have some, and the remainder waits
 * in the tail. Finishing pads that tail, compresses it alone and resets the lane, so other lanes
 * may be mid-message.
 */
#include "sha256/sha256_multi.h"

#include <algorithm>
#include <cstring>

#include "sha256/sha256_backend.h"
#include "sha256/sha256_constants.h"

namespace orvane {
namespace {

// Shifts give big-endian output whatever the host's byte order.
void store_be32(std::uint8_t* out, std::uint32_t word) {
  out[0] = static_cast<std::uint8_t>(word >> 24);
  out[1] = static_cast<std::uint8_t>(word >> 16);
  out[2] = static_cast<std::uint8_t>(word >> 8);
  out[3] = static_cast<std::uint8_t>(word);
}

}  // namespace

MultiSha256::MultiSha256() : MultiSha256(current_backend(), lane_kernel_for(current_backend())) {}

MultiSha256::MultiSha256(const Sha256Backend& backend, const LaneKernel& kernel)
    : backend_(&backend), kernel_(&kernel) {
  for (unsigned lane = 0; lane < kMaxLanes; ++lane) start(lane);
}

void MultiSha256::start(unsigned lane) {
  std::memcpy(state_[lane], kSha256InitialState, sizeof kSha256InitialState);
  buffered_[lane] = 0;
  bytes_[lane] = 0;
}

// Whole blocks: all lanes that have some together, as far as the shortest
// goes, then again with the rest. Too few lanes left to fill the vector go
// one after the other through the one-stream path, which is then faster.
void MultiSha256::compress(const std::uint8_t** data, std::size_t* blocks) {
  const unsigned lanes = kernel_->lanes;
  for (;;) {
    unsigned active = 0;
    std::size_t shortest = 0;
    for (unsigned lane = 0; lane < lanes; ++lane) {
      if (blocks[lane] == 0) continue;
      shortest = active == 0 ? blocks[lane] : std::min(shortest, blocks[lane]);
      ++active;
    }
    if (active == 0) return;
    // With 8 lanes, two or fewer active go one by one; with 16, four or fewer. The test for 1
    // covers kernels under four lanes, where lanes / 4 is 0.
    if (active == 1 || active <= lanes / 4) {
      for (unsigned lane = 0; lane < lanes; ++lane) {
        if (blocks[lane] == 0) continue;
        backend_->blocks(state_[lane], data[lane], blocks[lane]);
        data[lane] += 64 * blocks[lane];
        blocks[lane] = 0;
      }
      return;
    }
    const std::uint8_t* run[kMaxLanes];
    // A null pointer makes the kernel leave that lane's state alone.
    for (unsigned lane = 0; lane < lanes; ++lane) run[lane] = blocks[lane] ? data[lane] : nullptr;
    kernel_->blocks(state_, run, shortest);
    for (unsigned lane = 0; lane < lanes; ++lane) {
      if (blocks[lane] == 0) continue;
      data[lane] += 64 * shortest;
      // The shortest lane reaches zero, so each pass retires at least one lane and the loop ends.
      // Counts 5, 3, 3 become 2, 0, 0.
      blocks[lane] -= shortest;
    }
  }
}

void MultiSha256::update(const LanePiece* pieces) {
  const unsigned lanes = kernel_->lanes;
  const std::uint8_t* data[kMaxLanes];
  std::size_t blocks[kMaxLanes];
  std::size_t rest[kMaxLanes];
  for (unsigned lane = 0; lane < lanes; ++lane) {
    const std::uint8_t* in = static_cast<const std::uint8_t*>(pieces[lane].data);
    std::size_t length = pieces[lane].length;
    bytes_[lane] += length;
    // A partly filled block first; only a lane fed pieces of odd lengths has one.
    if (buffered_[lane] != 0 && length != 0) {
      const std::size_t take = std::min<std::size_t>(64 - buffered_[lane], length);
      std::memcpy(tail_[lane] + buffered_[lane], in, take);
      buffered_[lane] += static_cast<std::uint32_t>(take);
      in += take;
      length -= take;
      if (buffered_[lane] == 64) {
        backend_->block(state_[lane], tail_[lane]);
        buffered_[lane] = 0;
      }
    }
    data[lane] = in;
    blocks[lane] = length / 64;
    rest[lane] = length % 64;
  }
  compress(data, blocks);
  for (unsigned lane = 0; lane < lanes; ++lane) {
    if (rest[lane] == 0) continue;
    // compress has moved data[lane] past the whole blocks. A nonzero rest implies buffered_[lane]
    // is 0: a partial block either filled and was reset, or used up the piece.
    std::memcpy(tail_[lane] + buffered_[lane], data[lane], rest[lane]);
    buffered_[lane] += static_cast<std::uint32_t>(rest[lane]);
  }
}

std::string MultiSha256::finish(unsigned lane) {
  std::uint8_t* block = tail_[lane];
  std::uint32_t used = buffered_[lane];
  // update leaves at most 63 bytes buffered, so the marker byte fits.
  block[used++] = 0x80;
  // The length needs the last 8 bytes. A 55-byte tail gives used = 56 and fits in one block; 56
  // bytes give 57 and need a second.
  if (used > 56) {
    std::memset(block + used, 0, 64 - used);
    backend_->block(state_[lane], block);
    used = 0;
  }
  std::memset(block + used, 0, 56 - used);
  const std::uint64_t bits = bytes_[lane] * 8;
  store_be32(block + 56, static_cast<std::uint32_t>(bits >> 32));
  store_be32(block + 60, static_cast<std::uint32_t>(bits));
  backend_->block(state_[lane], block);
  // The digest must be read before start overwrites the state.
  std::string hex = sha256_digest_hex(state_[lane]);
  start(lane);
  return hex;
}

}  // namespace orvane
