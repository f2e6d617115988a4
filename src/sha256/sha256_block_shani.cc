// Compiled alone with -msha -mssse3 -msse4.1 so that no other code can emit
// instructions an older CPU lacks. Follows the instruction sequence of Intel's
// SHA extensions white paper.
#include "sha256/sha256_block_shani.h"

#if ORVANE_HAVE_SHANI_BACKEND

#include <immintrin.h>

#include "sha256/sha256_constants.h"

namespace orvane {
namespace {

// Gives K[4*group] to K[4*group+3], the first in lane 0. Valid groups are 0 to 15, as the table
// has 64 words.
inline __m128i round_constants(int group) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * group));
}

// One stream's working registers: state halves as SHA256RNDS2 wants them and
// the four message schedule groups.
struct Lane {
  // SHA256RNDS2 fixes the lane order: from the highest lane down, abef holds a, b, e, f and cdgh
  // holds c, d, g, h. The saved pair is the state before the current block.
  __m128i abef, cdgh, abef_saved, cdgh_saved, m0, m1, m2, m3;
};

// Regroups a..h from memory order. From lane 0 up, the shuffles give b, a, d, c and h, g, f, e;
// the align then picks f, e, b, a and the blend h, g, d, c.
inline void load_state(Lane& l, const std::uint32_t* state) {
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  dcba = _mm_shuffle_epi32(dcba, 0xB1);
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);
  l.abef = _mm_alignr_epi8(dcba, hgfe, 8);
  l.cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
}

// Undoes load_state: the blend yields a, b, c, d and the align e, f, g, h, again in memory order.
inline void store_state(const Lane& l, std::uint32_t* state) {
  const __m128i feba = _mm_shuffle_epi32(l.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(l.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Besides loading the sixteen message words, this saves the state that is added back after round
// 64, so it must run before the block's first rounds4.
inline void load_block(Lane& l, const std::uint8_t* block, __m128i byte_swap) {
  const auto* in = reinterpret_cast<const __m128i*>(block);
  l.m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
  l.m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
  l.m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
  l.m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
  l.abef_saved = l.abef;
  l.cdgh_saved = l.cdgh;
}

// Each instruction does two rounds with the low two lanes of wk and returns the new abef, while
// the old abef becomes the new cdgh. The first result therefore goes into l.cdgh, and the second
// call takes the halves with their roles swapped. After four rounds both names are right again.
inline void rounds4(Lane& l, __m128i msg, int group) {
  __m128i wk = _mm_add_epi32(msg, round_constants(group));
  l.cdgh = _mm_sha256rnds2_epu32(l.cdgh, l.abef, wk);
  // Moves the words for the third and fourth rounds into the low lanes, the only ones the
  // instruction reads.
  wk = _mm_shuffle_epi32(wk, 0x0E);
  l.abef = _mm_sha256rnds2_epu32(l.abef, l.cdgh, wk);
}

// Next schedule group from the four before it: m0 oldest, m3 newest.
inline __m128i schedule(__m128i m0, __m128i m1, __m128i m2, __m128i m3) {
  // For group 4, lane 0 becomes W16 = W0 + sigma0(W1) + W9 + sigma1(W14). msg1 gives the first two
  // terms, the align picks W9 to W12 out of m2 and m3, and msg2 adds sigma1, feeding the new W16
  // and W17 into W18 and W19.
  return _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3);
}

// Arguments run from byte 15 down to byte 0, so bytes 0 to 3 of each word are reversed: 01 02 03
// 04 in memory becomes 0x01020304.
inline __m128i byte_swap_mask() { return _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3); }

}  // namespace

// The state stays in registers across consecutive blocks.
void sha256_blocks_shani(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  const __m128i byte_swap = byte_swap_mask();
  Lane x;
  load_state(x, state);
  for (; blocks > 0; --blocks, data += 64) {
    load_block(x, data, byte_swap);
    rounds4(x, x.m0, 0);
    rounds4(x, x.m1, 1);
    rounds4(x, x.m2, 2);
    rounds4(x, x.m3, 3);
    // Each new group overwrites the oldest one, so the arguments rotate by one register per line
    // and the order of these lines matters. Three passes cover groups 4 to 15, rounds 16 to 63.
    for (int group = 4; group < 16; group += 4) {
      x.m0 = schedule(x.m0, x.m1, x.m2, x.m3);
      rounds4(x, x.m0, group);
      x.m1 = schedule(x.m1, x.m2, x.m3, x.m0);
      rounds4(x, x.m1, group + 1);
      x.m2 = schedule(x.m2, x.m3, x.m0, x.m1);
      rounds4(x, x.m2, group + 2);
      x.m3 = schedule(x.m3, x.m0, x.m1, x.m2);
      rounds4(x, x.m3, group + 3);
    }
    x.abef = _mm_add_epi32(x.abef, x.abef_saved);
    x.cdgh = _mm_add_epi32(x.cdgh, x.cdgh_saved);
  }
  // With zero blocks this writes back the state just as it was loaded.
  store_state(x, state);
}

// Both streams advance by the same block count; each keeps its own state and schedule, so the
// results equal two separate calls.
void sha256_blocks_shani_x2(std::uint32_t* state_a, const std::uint8_t* a, std::uint32_t* state_b,
                            const std::uint8_t* b, std::size_t blocks) {
  const __m128i byte_swap = byte_swap_mask();
  Lane x, y;
  load_state(x, state_a);
  load_state(y, state_b);
  for (; blocks > 0; --blocks, a += 64, b += 64) {
    load_block(x, a, byte_swap);
    load_block(y, b, byte_swap);
    // Rounds of the two lanes alternate so that each one's latency is
    // hidden behind the other's work.
    rounds4(x, x.m0, 0);
    rounds4(y, y.m0, 0);
    rounds4(x, x.m1, 1);
    rounds4(y, y.m1, 1);
    rounds4(x, x.m2, 2);
    rounds4(y, y.m2, 2);
    rounds4(x, x.m3, 3);
    rounds4(y, y.m3, 3);
    for (int group = 4; group < 16; group += 4) {
      x.m0 = schedule(x.m0, x.m1, x.m2, x.m3);
      y.m0 = schedule(y.m0, y.m1, y.m2, y.m3);
      rounds4(x, x.m0, group);
      rounds4(y, y.m0, group);
      x.m1 = schedule(x.m1, x.m2, x.m3, x.m0);
      y.m1 = schedule(y.m1, y.m2, y.m3, y.m0);
      rounds4(x, x.m1, group + 1);
      rounds4(y, y.m1, group + 1);
      x.m2 = schedule(x.m2, x.m3, x.m0, x.m1);
      y.m2 = schedule(y.m2, y.m3, y.m0, y.m1);
      rounds4(x, x.m2, group + 2);
      rounds4(y, y.m2, group + 2);
      x.m3 = schedule(x.m3, x.m0, x.m1, x.m2);
      y.m3 = schedule(y.m3, y.m0, y.m1, y.m2);
      rounds4(x, x.m3, group + 3);
      rounds4(y, y.m3, group + 3);
    }
    x.abef = _mm_add_epi32(x.abef, x.abef_saved);
    x.cdgh = _mm_add_epi32(x.cdgh, x.cdgh_saved);
    y.abef = _mm_add_epi32(y.abef, y.abef_saved);
    y.cdgh = _mm_add_epi32(y.cdgh, y.cdgh_saved);
  }
  store_state(x, state_a);
  store_state(y, state_b);
}

void sha256_block_shani(std::uint32_t* state, const std::uint8_t* block) { sha256_blocks_shani(state, block, 1); }

}  // namespace orvane

#endif
