/*
 * Runs two SHA-256 computations over the same input, where the second can be finished and
 * restarted at any byte while the first carries on. Each update first tops up the partly filled
 * buffers, then compresses whole blocks straight from the input, and last buffers the tail. With
 * the SHA-extensions backend, blocks that both streams have ready are compressed in interleaved
 * pairs; the rest, or everything on another backend, goes through the backend's own functions.
 * Between calls each stream holds fewer than 64 buffered bytes, which the padding step relies on.
 */
#include "cdc/dual_sha256.h"

#include <algorithm>
#include <cstring>

#include "sha256/platform_macros.h"
#include "sha256/sha256_backend.h"
#include "sha256/sha256_block_scalar.h"

#if ORVANE_HAVE_SHANI_BACKEND
#include <immintrin.h>
#endif

namespace orvane {
namespace {

constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if ORVANE_HAVE_SHANI_BACKEND

// Only these functions use the SHA extensions, and they run only when the
// installed backend is the SHA-extensions one, which the CPU check and the
// self-test stand behind.
#define ORVANE_SHANI_TARGET __attribute__((target("sha,ssse3,sse4.1")))

// Four rounds of one stream; same scheme as the single-stream backend.
#define ORVANE_PAIR_ROUNDS4(abef, cdgh, msg, group)                                                         \
  do {                                                                                                      \
    __m128i wk = _mm_add_epi32(                                                                             \
        (msg), _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * (group))));     \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                                           \
    wk = _mm_shuffle_epi32(wk, 0x0E);                                                                       \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);                                                           \
  } while (0)

// Replaces the oldest four message words with the next four, so callers rotate the arguments. The
// alignr supplies the words seven places back, and msg3 must already be final because sha256msg2
// reads its top two words.
#define ORVANE_PAIR_SCHEDULE(msg0, msg1, msg2, msg3)                                   \
  msg0 = _mm_sha256msg2_epu32(                                                         \
      _mm_add_epi32(_mm_sha256msg1_epu32(msg0, msg1), _mm_alignr_epi8(msg3, msg2, 4)), \
      msg3)

// The round instructions want the state split as ABEF and CDGH, not in memory order. From high
// lane to low, the shuffles give CDAB and EFGH; alignr then joins AB with EF, and the blend joins
// CD with GH.
ORVANE_SHANI_TARGET void load_state(const std::uint32_t* state, __m128i& abef, __m128i& cdgh) {
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  dcba = _mm_shuffle_epi32(dcba, 0xB1);
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);
  abef = _mm_alignr_epi8(dcba, hgfe, 8);
  cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
}

// The inverse of load_state: the blend yields DCBA and the alignr HGFE, high lane first, so a
// lands in state[0] and h in state[7].
ORVANE_SHANI_TARGET void store_state(std::uint32_t* state, __m128i abef, __m128i cdgh) {
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// `blocks` blocks of each stream, the two round chains interleaved so that
// each fills the other's latency.
ORVANE_SHANI_TARGET void compress_pair_shani(std::uint32_t* state_a, const std::uint8_t* data_a,
                                             std::uint32_t* state_b, const std::uint8_t* data_b,
                                             std::size_t blocks) {
  // Message words are big-endian, so the bytes within each 32-bit lane are reversed: 01 02 03 04
  // in memory becomes 0x01020304.
  const __m128i byte_swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  __m128i abef_a, cdgh_a, abef_b, cdgh_b;
  load_state(state_a, abef_a, cdgh_a);
  load_state(state_b, abef_b, cdgh_b);
  for (; blocks > 0; --blocks, data_a += 64, data_b += 64) {
    const __m128i saved_abef_a = abef_a, saved_cdgh_a = cdgh_a;
    const __m128i saved_abef_b = abef_b, saved_cdgh_b = cdgh_b;
    const auto* in_a = reinterpret_cast<const __m128i*>(data_a);
    const auto* in_b = reinterpret_cast<const __m128i*>(data_b);
    __m128i a0 = _mm_shuffle_epi8(_mm_loadu_si128(in_a + 0), byte_swap);
    __m128i a1 = _mm_shuffle_epi8(_mm_loadu_si128(in_a + 1), byte_swap);
    __m128i a2 = _mm_shuffle_epi8(_mm_loadu_si128(in_a + 2), byte_swap);
    __m128i a3 = _mm_shuffle_epi8(_mm_loadu_si128(in_a + 3), byte_swap);
    __m128i b0 = _mm_shuffle_epi8(_mm_loadu_si128(in_b + 0), byte_swap);
    __m128i b1 = _mm_shuffle_epi8(_mm_loadu_si128(in_b + 1), byte_swap);
    __m128i b2 = _mm_shuffle_epi8(_mm_loadu_si128(in_b + 2), byte_swap);
    __m128i b3 = _mm_shuffle_epi8(_mm_loadu_si128(in_b + 3), byte_swap);

    ORVANE_PAIR_ROUNDS4(abef_a, cdgh_a, a0, 0);
    ORVANE_PAIR_ROUNDS4(abef_b, cdgh_b, b0, 0);
    ORVANE_PAIR_ROUNDS4(abef_a, cdgh_a, a1, 1);
    ORVANE_PAIR_ROUNDS4(abef_b, cdgh_b, b1, 1);
    ORVANE_PAIR_ROUNDS4(abef_a, cdgh_a, a2, 2);
    ORVANE_PAIR_ROUNDS4(abef_b, cdgh_b, b2, 2);
    ORVANE_PAIR_ROUNDS4(abef_a, cdgh_a, a3, 3);
    ORVANE_PAIR_ROUNDS4(abef_b, cdgh_b, b3, 3);
    // Rounds 16 to 63: three passes of four groups, each group expanding its four words just
    // before its rounds use them. Group 4 takes round constants 16 to 19.
    for (int group = 4; group < 16; group += 4) {
      ORVANE_PAIR_SCHEDULE(a0, a1, a2, a3);
      ORVANE_PAIR_SCHEDULE(b0, b1, b2, b3);
      ORVANE_PAIR_ROUNDS4(abef_a, cdgh_a, a0, group);
      ORVANE_PAIR_ROUNDS4(abef_b, cdgh_b, b0, group);
      ORVANE_PAIR_SCHEDULE(a1, a2, a3, a0);
      ORVANE_PAIR_SCHEDULE(b1, b2, b3, b0);
      ORVANE_PAIR_ROUNDS4(abef_a, cdgh_a, a1, group + 1);
      ORVANE_PAIR_ROUNDS4(abef_b, cdgh_b, b1, group + 1);
      ORVANE_PAIR_SCHEDULE(a2, a3, a0, a1);
      ORVANE_PAIR_SCHEDULE(b2, b3, b0, b1);
      ORVANE_PAIR_ROUNDS4(abef_a, cdgh_a, a2, group + 2);
      ORVANE_PAIR_ROUNDS4(abef_b, cdgh_b, b2, group + 2);
      ORVANE_PAIR_SCHEDULE(a3, a0, a1, a2);
      ORVANE_PAIR_SCHEDULE(b3, b0, b1, b2);
      ORVANE_PAIR_ROUNDS4(abef_a, cdgh_a, a3, group + 3);
      ORVANE_PAIR_ROUNDS4(abef_b, cdgh_b, b3, group + 3);
    }
    // SHA-256 adds the state from before the block to the result of its rounds. Both sides are
    // still in ABEF and CDGH order, so the lanes match.
    abef_a = _mm_add_epi32(abef_a, saved_abef_a);
    cdgh_a = _mm_add_epi32(cdgh_a, saved_cdgh_a);
    abef_b = _mm_add_epi32(abef_b, saved_abef_b);
    cdgh_b = _mm_add_epi32(cdgh_b, saved_cdgh_b);
  }
  store_state(state_a, abef_a, cdgh_a);
  store_state(state_b, abef_b, cdgh_b);
}

#undef ORVANE_PAIR_ROUNDS4
#undef ORVANE_PAIR_SCHEDULE
#undef ORVANE_SHANI_TARGET

#endif

bool can_pair(const Sha256Backend& backend) {
#if ORVANE_HAVE_SHANI_BACKEND
  // The backend is recognised by its block function, not by the descriptor's address, so a copy of
  // the descriptor pairs too.
  return backend.block == kShaniBackend.block;
#else
  (void)backend;
  return false;
#endif
}

}  // namespace

DualSha256::DualSha256() : DualSha256(current_backend()) {}

DualSha256::DualSha256(const Sha256Backend& backend)
    : block_(backend.block), blocks_(backend.blocks), paired_(can_pair(backend)) {
  reset(first_);
  reset(second_);
}

void DualSha256::reset(Stream& s) {
  std::memcpy(s.state, kInitialState, sizeof(s.state));
  // The old buffer bytes can stay: with a count of zero they are overwritten before they are read.
  s.buffered = 0;
  s.length = 0;
}

std::size_t DualSha256::top_up(Stream& s, const std::uint8_t* data, std::size_t length) {
  if (s.buffered == 0) return 0;
  // With 50 bytes buffered, an input of 100 gives up 14, which completes and compresses the block;
  // an input of 10 leaves 60 waiting.
  const std::size_t take = std::min<std::size_t>(64 - s.buffered, length);
  std::memcpy(s.buffer + s.buffered, data, take);
  s.buffered += static_cast<std::uint32_t>(take);
  if (s.buffered == 64) {
    block_(s.state, s.buffer);
    s.buffered = 0;
  }
  return take;
}

void DualSha256::update(const void* data, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  first_.length += length;
  second_.length += length;
  // Each stream has its own block grid over the same bytes.
  const std::size_t start_a = top_up(first_, in, length);
  const std::size_t start_b = top_up(second_, in, length);
  std::size_t blocks_a = (length - start_a) / 64;
  std::size_t blocks_b = (length - start_b) / 64;
  std::size_t done_a = 0, done_b = 0;
#if ORVANE_HAVE_SHANI_BACKEND
  if (paired_) {
    // With 10 bytes buffered in the first stream, none in the second and 200 new ones, the starts
    // are 54 and 0 and the block counts 2 and 3. Two pairs run here, the second stream's third
    // block runs alone below, and 18 and 8 bytes are left to buffer.
    const std::size_t both = std::min(blocks_a, blocks_b);
    if (both > 0) compress_pair_shani(first_.state, in + start_a, second_.state, in + start_b, both);
    done_a = done_b = both;
  }
#endif
  if (blocks_a > done_a) blocks_(first_.state, in + start_a + 64 * done_a, blocks_a - done_a);
  if (blocks_b > done_b) blocks_(second_.state, in + start_b + 64 * done_b, blocks_b - done_b);
  // If top_up took all the input without filling the block, start and end both equal length, so
  // the copy below is skipped and the partial buffer stays as it is.
  const std::size_t end_a = start_a + 64 * blocks_a;
  const std::size_t end_b = start_b + 64 * blocks_b;
  // Whatever is left is shorter than a block and the buffer is empty.
  if (end_a < length) {
    std::memcpy(first_.buffer + first_.buffered, in + end_a, length - end_a);
    first_.buffered += static_cast<std::uint32_t>(length - end_a);
  }
  if (end_b < length) {
    std::memcpy(second_.buffer + second_.buffered, in + end_b, length - end_b);
    second_.buffered += static_cast<std::uint32_t>(length - end_b);
  }
}

std::string DualSha256::finish(Stream& s) {
  const std::uint32_t b = s.buffered;
  s.buffer[b] = 0x80;
  // From 56 bytes on, the 8-byte length no longer fits behind the 0x80 byte, so the padding spills
  // into a second block. At 55 it just fits, with no zeros between.
  if (b >= 56) {
    std::memset(s.buffer + b + 1, 0, 63 - b);
    block_(s.state, s.buffer);
    std::memset(s.buffer, 0, 56);
  } else {
    std::memset(s.buffer + b + 1, 0, 55 - b);
  }
  const std::uint64_t bits = s.length * 8;
  for (int i = 0; i < 8; ++i) s.buffer[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  block_(s.state, s.buffer);
  std::uint8_t digest[32];
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(s.state[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(s.state[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(s.state[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(s.state[i]);
  }
  return to_hex(digest, sizeof(digest));
}

std::string DualSha256::finish_second() {
  std::string hex = finish(second_);
  // finish has mixed the padding into the state, so the stream must restart before it takes the
  // next bytes.
  reset(second_);
  return hex;
}

std::string DualSha256::finish_first() { return finish(first_); }

}  // namespace orvane
