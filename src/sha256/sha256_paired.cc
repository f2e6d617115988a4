#include "sha256/sha256_paired.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "sha256/sha256_block_shani.h"
#include "sha256/sha256_backend.h"

namespace orvane {
namespace {

constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The interleaved kernel is checked once against the single-stream one
// before it is trusted, like every backend is.
bool run_interleaved_kernel_check() {
  std::uint8_t data[64 * 3 + 17];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::uint32_t a[8], b[8], ra[8], rb[8];
  std::memcpy(a, kInitialState, sizeof a);
  std::memcpy(b, kInitialState, sizeof b);
  b[3] ^= 0x5a5a5a5a;
  std::memcpy(ra, a, sizeof a);
  std::memcpy(rb, b, sizeof b);
  sha256_blocks_shani_x2(a, data, b, data + 17, 3);
  kShaniBackend.blocks(ra, data, 3);
  kShaniBackend.blocks(rb, data + 17, 3);
  return std::memcmp(a, ra, sizeof a) == 0 && std::memcmp(b, rb, sizeof b) == 0;
}

// 0 unknown, 1 disagrees, 2 agrees. First callers may each run the check;
// there is no init guard that a fork could leave held in the child.
bool interleaved_kernel_agrees() {
  static std::atomic<int> answer{0};
  int known = answer.load(std::memory_order_relaxed);
  if (known == 0) {
    known = run_interleaved_kernel_check() ? 2 : 1;
    answer.store(known, std::memory_order_relaxed);
  }
  return known == 2;
}

}  // namespace

PairedSha256::PairedSha256() : PairedSha256(current_backend()) {}

PairedSha256::PairedSha256(const Sha256Backend& backend)
    : block_(backend.block),
      blocks_(backend.blocks),
      interleave_(&backend == &kShaniBackend && interleaved_kernel_agrees()) {
  reset(whole_);
  reset(part_);
}

void PairedSha256::reset(Stream& s) {
  std::memcpy(s.state, kInitialState, sizeof s.state);
  s.buffered = 0;
  s.bytes = 0;
}

// Completes a partly filled block from the front of the input; returns the
// bytes taken.
std::size_t PairedSha256::top_up(Stream& s, const std::uint8_t* in, std::size_t length) {
  if (s.buffered == 0) return 0;
  const std::size_t take = std::min<std::size_t>(64 - s.buffered, length);
  std::memcpy(s.buffer + s.buffered, in, take);
  s.buffered += static_cast<std::uint32_t>(take);
  if (s.buffered == 64) {
    block_(s.state, s.buffer);
    s.buffered = 0;
  }
  return take;
}

void PairedSha256::keep_tail(Stream& s, const std::uint8_t* in, std::size_t length) {
  if (length == 0) return;
  std::memcpy(s.buffer, in, length);
  s.buffered = static_cast<std::uint32_t>(length);
}

void PairedSha256::update_whole(const void* data, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  const std::size_t used = top_up(whole_, in, length);
  const std::size_t blocks = (length - used) / 64;
  if (blocks > 0) blocks_(whole_.state, in + used, blocks);
  keep_tail(whole_, in + used + 64 * blocks, length - used - 64 * blocks);
  whole_.bytes += length;
}

void PairedSha256::update_both(const void* data, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  // The two streams' blocks start at different places in the input, since
  // a part rarely starts on a 64-byte boundary of the file.
  const std::size_t used_w = top_up(whole_, in, length);
  const std::size_t used_p = top_up(part_, in, length);
  const std::size_t blocks_w = (length - used_w) / 64;
  const std::size_t blocks_p = (length - used_p) / 64;
  std::size_t together = 0;
  if (interleave_) {
    together = std::min(blocks_w, blocks_p);
    if (together > 0) sha256_blocks_shani_x2(whole_.state, in + used_w, part_.state, in + used_p, together);
  }
  if (blocks_w > together) blocks_(whole_.state, in + used_w + 64 * together, blocks_w - together);
  if (blocks_p > together) blocks_(part_.state, in + used_p + 64 * together, blocks_p - together);
  keep_tail(whole_, in + used_w + 64 * blocks_w, length - used_w - 64 * blocks_w);
  keep_tail(part_, in + used_p + 64 * blocks_p, length - used_p - 64 * blocks_p);
  whole_.bytes += length;
  part_.bytes += length;
}

std::string PairedSha256::finish(Stream& s) {
  std::uint8_t* buf = s.buffer;
  const std::uint32_t b = s.buffered;
  buf[b] = 0x80;
  if (b >= 56) {
    std::memset(buf + b + 1, 0, 63 - b);
    block_(s.state, buf);
    std::memset(buf, 0, 56);
  } else {
    std::memset(buf + b + 1, 0, 55 - b);
  }
  const std::uint64_t bits = s.bytes * 8;
  for (int i = 0; i < 8; ++i) buf[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  block_(s.state, buf);
  std::uint8_t digest[32];
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(s.state[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(s.state[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(s.state[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(s.state[i]);
  }
  return to_hex(digest, sizeof digest);
}

std::string PairedSha256::finish_part() {
  std::string hex = finish(part_);
  reset(part_);
  return hex;
}

std::string PairedSha256::finish_whole() { return finish(whole_); }

}  // namespace orvane
