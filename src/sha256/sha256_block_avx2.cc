// Compiled alone with -mavx2 -mbmi -mbmi2 so that no other code can emit
// instructions an older CPU lacks.
#include "sha256/sha256_block_avx2.h"

#if ORVANE_HAVE_AVX2_BACKEND

#include "sha256/sha256_avx2_kernel.h"

namespace orvane {
namespace {

// sigma1 of the two words in each 64-bit element's low half: with the word
// copied into both halves, a 64-bit shift is a 32-bit rotation.
inline __m256i sigma1_pairs(__m256i dup) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(dup, 17), _mm256_srli_epi64(dup, 19)),
                          _mm256_srli_epi32(dup, 10));
}

struct Avx2Step {
  static inline __attribute__((always_inline)) __m256i sigma0(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)),
                                             _mm256_xor_si256(_mm256_srli_epi32(x, 18), _mm256_slli_epi32(x, 14))),
                            _mm256_srli_epi32(x, 3));
  }

  // Adds the sigma1 terms to the partial words `t`: W[t] and W[t+1] take
  // those of W[t-2] and W[t-1] (lanes 2, 3 of x3), W[t+2] and W[t+3] those
  // of the first two new words.
  static inline __attribute__((always_inline)) __m256i add_sigma1(__m256i t, __m256i x3) {
    const __m256i low_pair = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8,
                                              9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i high_pair = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1,
                                               -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11);
    t = _mm256_add_epi32(t, _mm256_shuffle_epi8(sigma1_pairs(_mm256_shuffle_epi32(x3, 0xFA)), low_pair));
    t = _mm256_add_epi32(t, _mm256_shuffle_epi8(sigma1_pairs(_mm256_shuffle_epi32(t, 0x50)), high_pair));
    return t;
  }
};

}  // namespace

void sha256_blocks_avx2(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  avx2_blocks<Avx2Step>(state, data, blocks);
}

void sha256_block_avx2(std::uint32_t* state, const std::uint8_t* block) { avx2_block<Avx2Step>(state, block); }

}  // namespace orvane

#endif
