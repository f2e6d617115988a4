// Compiled alone with the AVX2 flags plus -mavx512f -mavx512vl. Only 256-bit
// forms are used, which Skylake and Cascade Lake servers run without lowering
// their clock.
#include "sha256/sha256_block_avx2_vl.h"

#if ORVANE_HAVE_AVX2_VL_BACKEND

#include "sha256/sha256_avx2_kernel.h"

namespace orvane {
namespace {

// One rotation instruction instead of two shifts and an or, and the three
// terms joined by one three-way xor (truth table 0x96).
inline __m256i sigma1(__m256i x) {
  return _mm256_ternarylogic_epi32(_mm256_ror_epi32(x, 17), _mm256_ror_epi32(x, 19), _mm256_srli_epi32(x, 10), 0x96);
}

struct Avx2VlStep {
  static inline __attribute__((always_inline)) __m256i sigma0(__m256i x) {
    return _mm256_ternarylogic_epi32(_mm256_ror_epi32(x, 7), _mm256_ror_epi32(x, 18), _mm256_srli_epi32(x, 3), 0x96);
  }

  // Adds the sigma1 terms to the partial words `t`: W[t] and W[t+1] take
  // those of W[t-2] and W[t-1] (lanes 2, 3 of x3), W[t+2] and W[t+3] those
  // of the first two new words. The masks pick lanes 0, 1 and then 2, 3 of
  // each block's half.
  static inline __attribute__((always_inline)) __m256i add_sigma1(__m256i t, __m256i x3) {
    t = _mm256_mask_add_epi32(t, 0x33, t, _mm256_shuffle_epi32(sigma1(x3), 0xEE));
    t = _mm256_mask_add_epi32(t, 0xCC, t, _mm256_shuffle_epi32(sigma1(t), 0x44));
    return t;
  }
};

}  // namespace

void sha256_blocks_avx2_vl(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  avx2_blocks<Avx2VlStep>(state, data, blocks);
}

void sha256_block_avx2_vl(std::uint32_t* state, const std::uint8_t* block) { avx2_block<Avx2VlStep>(state, block); }

}  // namespace orvane

#endif
