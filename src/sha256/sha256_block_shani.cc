// Compiled alone with -msha -mssse3 -msse4.1 so that no other code can emit
// instructions an older CPU lacks.
#include "sha256/sha256_block_shani.h"

#include "sha256/platform_macros.h"
#include "sha256/sha256_block_scalar.h"

#if ORVANE_HAVE_SHANI_BACKEND
#include <immintrin.h>
#endif

namespace orvane {

#if ORVANE_HAVE_SHANI_BACKEND

namespace {

inline __m128i round_constants(int group) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * group));
}

}  // namespace

// Four rounds with message group `msg`, following Intel's SHA extensions
// white paper: the low two words feed the first SHA256RNDS2, the high two the
// second.
#define ORVANE_SHA_ROUNDS4(msg, group)                         \
  do {                                                         \
    __m128i wk = _mm_add_epi32((msg), round_constants(group)); \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);              \
    wk = _mm_shuffle_epi32(wk, 0x0E);                          \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);              \
  } while (0)

// Next schedule group from the four before it: msg0 oldest, msg3 newest.
#define ORVANE_SHA_SCHEDULE(msg0, msg1, msg2, msg3)                                  \
  msg0 = _mm_sha256msg2_epu32(                                                       \
      _mm_add_epi32(_mm_sha256msg1_epu32(msg0, msg1), _mm_alignr_epi8(msg3, msg2, 4)), \
      msg3)

namespace {

// State stays in registers across consecutive blocks.
inline void shani_compress(std::uint32_t* state, const std::uint8_t* block, std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);

  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  dcba = _mm_shuffle_epi32(dcba, 0xB1);
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
  for (; blocks > 0; --blocks, block += 64) {
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;

    const auto* in = reinterpret_cast<const __m128i*>(block);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);

    ORVANE_SHA_ROUNDS4(m0, 0);
    ORVANE_SHA_ROUNDS4(m1, 1);
    ORVANE_SHA_ROUNDS4(m2, 2);
    ORVANE_SHA_ROUNDS4(m3, 3);
    for (int group = 4; group < 16; group += 4) {
      ORVANE_SHA_SCHEDULE(m0, m1, m2, m3);
      ORVANE_SHA_ROUNDS4(m0, group);
      ORVANE_SHA_SCHEDULE(m1, m2, m3, m0);
      ORVANE_SHA_ROUNDS4(m1, group + 1);
      ORVANE_SHA_SCHEDULE(m2, m3, m0, m1);
      ORVANE_SHA_ROUNDS4(m2, group + 2);
      ORVANE_SHA_SCHEDULE(m3, m0, m1, m2);
      ORVANE_SHA_ROUNDS4(m3, group + 3);
    }

    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace

void sha256_block_shani(std::uint32_t* state, const std::uint8_t* block) { shani_compress(state, block, 1); }

void sha256_blocks_shani(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  shani_compress(state, data, blocks);
}

#undef ORVANE_SHA_ROUNDS4
#undef ORVANE_SHA_SCHEDULE

#else

// Never selected where the instructions cannot be compiled.
void sha256_block_shani(std::uint32_t* state, const std::uint8_t* block) {
  sha256_block_scalar(state, block);
}

void sha256_blocks_shani(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  sha256_blocks_scalar(state, data, blocks);
}

#endif

}  // namespace orvane
