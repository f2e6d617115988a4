// Compiled alone with -mavx2 so that no other code can emit instructions an
// older CPU lacks.
#include "sha256/sha256_mb.h"

#if ORVANE_HAVE_MB_AVX2

#include <immintrin.h>

#include "sha256/sha256_mb_kernel.h"

namespace orvane {
namespace {

// Supplies the vector operations for mb_blocks. Element i of a vector belongs to lane i, and the
// arithmetic and logic below work within each 32-bit element, so lanes never mix.
struct Avx2Lanes {
  using Vec = __m256i;
  static constexpr int kLanes = 8;
  static ORVANE_MB_INLINE Vec load(const std::uint32_t* p) {
    // The aligned load and store need 32-byte addresses. Each row of mb_blocks' 64-byte-aligned
    // `words` is 8 * 4 = 32 bytes here, so every row qualifies.
    return _mm256_load_si256(reinterpret_cast<const Vec*>(p));
  }
  static ORVANE_MB_INLINE void store(std::uint32_t* p, Vec v) { _mm256_store_si256(reinterpret_cast<Vec*>(p), v); }
  static ORVANE_MB_INLINE Vec set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static ORVANE_MB_INLINE Vec add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static ORVANE_MB_INLINE Vec xor3(Vec a, Vec b, Vec c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
  template <int N>
  static ORVANE_MB_INLINE Vec rotr(Vec x) {
    // AVX2 has no 32-bit rotate. rotr<7> joins x >> 7 with x << 25, whose set bits cannot overlap.
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
  }
  template <int N>
  static ORVANE_MB_INLINE Vec shr(Vec x) {
    return _mm256_srli_epi32(x, N);
  }
  // g ^ (e & (f ^ g)): one operation fewer than (e & f) ^ (~e & g).
  static ORVANE_MB_INLINE Vec ch(Vec e, Vec f, Vec g) {
    return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
  }
  static ORVANE_MB_INLINE Vec maj(Vec a, Vec b, Vec c) {
    // A bit is set when a and b agree on 1, or when c and either of them do.
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  }
  static ORVANE_MB_INLINE void load_message(Vec* w, const std::uint8_t* const* lanes) {
    // Half 0 turns bytes 0-31 of each block into w[0..7], half 1 bytes 32-63 into w[8..15].
    mb_transpose8(w, lanes, 0);
    mb_transpose8(w + 8, lanes, 1);
  }
};

}  // namespace

void sha256_mb_avx2(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks) {
  mb_blocks<Avx2Lanes>(state, data, blocks);
}

}  // namespace orvane

#endif
