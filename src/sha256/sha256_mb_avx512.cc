// Compiled alone with -mavx2 -mavx512f -mavx512bw -mavx512vl so that no
// other code can emit instructions an older CPU lacks.
#include "sha256/sha256_mb.h"

#if ORVANE_HAVE_MB_AVX512

#include <immintrin.h>

// GCC 12 takes the deliberately undefined pass-through operand inside the
// AVX-512 shift and rotate intrinsics for an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "sha256/sha256_mb_kernel.h"

namespace orvane {
namespace {

// AVX-512 adds a rotate and three-input logic, which shorten every round.
struct Avx512Lanes {
  using Vec = __m512i;
  static constexpr int kLanes = 16;
  static ORVANE_MB_INLINE Vec load(const std::uint32_t* p) { return _mm512_load_si512(p); }
  static ORVANE_MB_INLINE void store(std::uint32_t* p, Vec v) { _mm512_store_si512(p, v); }
  static ORVANE_MB_INLINE Vec set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static ORVANE_MB_INLINE Vec add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  static ORVANE_MB_INLINE Vec xor3(Vec a, Vec b, Vec c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  template <int N>
  static ORVANE_MB_INLINE Vec rotr(Vec x) {
    return _mm512_ror_epi32(x, N);
  }
  template <int N>
  static ORVANE_MB_INLINE Vec shr(Vec x) {
    return _mm512_srli_epi32(x, N);
  }
  static ORVANE_MB_INLINE Vec ch(Vec e, Vec f, Vec g) { return _mm512_ternarylogic_epi32(e, f, g, 0xCA); }
  static ORVANE_MB_INLINE Vec maj(Vec a, Vec b, Vec c) { return _mm512_ternarylogic_epi32(a, b, c, 0xE8); }
  // Lanes 0-7 in the low half, 8-15 in the high half.
  static ORVANE_MB_INLINE void load_message(Vec* w, const std::uint8_t* const* lanes) {
    __m256i low[16], high[16];
    mb_transpose8(low, lanes, 0);
    mb_transpose8(low + 8, lanes, 1);
    mb_transpose8(high, lanes + 8, 0);
    mb_transpose8(high + 8, lanes + 8, 1);
    for (int i = 0; i < 16; ++i) w[i] = _mm512_inserti64x4(_mm512_castsi256_si512(low[i]), high[i], 1);
  }
};

}  // namespace

void sha256_mb_avx512(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks) {
  mb_blocks<Avx512Lanes>(state, data, blocks);
}

}  // namespace orvane

#endif
