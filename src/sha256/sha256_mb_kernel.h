// Multi-buffer SHA-256 rounds: one independent stream per vector lane, every
// round computed for all lanes at once. Shared by the AVX2 and the AVX-512
// builds; each includer supplies the vector operations (`V`) and is compiled
// with its own instruction-set flags, so everything here has internal
// linkage: a copy shared between the two could carry the wrong ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha256/sha256_constants.h"

namespace orvane {
namespace {

#define ORVANE_MB_INLINE inline __attribute__((always_inline))

// An idle lane reads this block over and over; its state is never stored.
alignas(64) constexpr std::uint8_t kMbIdleBlock[64] = {};

template <class V>
ORVANE_MB_INLINE typename V::Vec mb_big_sigma0(typename V::Vec a) {
  return V::xor3(V::template rotr<2>(a), V::template rotr<13>(a), V::template rotr<22>(a));
}
template <class V>
ORVANE_MB_INLINE typename V::Vec mb_big_sigma1(typename V::Vec e) {
  return V::xor3(V::template rotr<6>(e), V::template rotr<11>(e), V::template rotr<25>(e));
}
template <class V>
ORVANE_MB_INLINE typename V::Vec mb_small_sigma0(typename V::Vec w) {
  return V::xor3(V::template rotr<7>(w), V::template rotr<18>(w), V::template shr<3>(w));
}
template <class V>
ORVANE_MB_INLINE typename V::Vec mb_small_sigma1(typename V::Vec w) {
  return V::xor3(V::template rotr<17>(w), V::template rotr<19>(w), V::template shr<10>(w));
}

// `state[lane]` holds that lane's eight words; a lane whose `data` is null
// keeps its state and reads nothing.
template <class V>
ORVANE_MB_INLINE void mb_blocks(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks) {
  using Vec = typename V::Vec;
  constexpr int kLanes = V::kLanes;
  const std::uint8_t* next[kLanes];
  std::size_t step[kLanes];
  alignas(64) std::uint32_t words[8][kLanes];
  for (int lane = 0; lane < kLanes; ++lane) {
    next[lane] = data[lane] ? data[lane] : kMbIdleBlock;
    step[lane] = data[lane] ? 64 : 0;
    for (int j = 0; j < 8; ++j) words[j][lane] = data[lane] ? state[lane][j] : 0;
  }
  Vec s[8];
  for (int j = 0; j < 8; ++j) s[j] = V::load(words[j]);

  for (std::size_t block = 0; block < blocks; ++block) {
    Vec w[16];
    V::load_message(w, next);
    for (int lane = 0; lane < kLanes; ++lane) next[lane] += step[lane];
    Vec a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 64
    for (int r = 0; r < 64; ++r) {
      Vec wr;
      if (r < 16) {
        wr = w[r];
      } else {
        wr = V::add(V::add(mb_small_sigma1<V>(w[(r - 2) & 15]), w[(r - 7) & 15]),
                    V::add(mb_small_sigma0<V>(w[(r - 15) & 15]), w[r & 15]));
        w[r & 15] = wr;
      }
      const Vec t1 =
          V::add(V::add(V::add(h, mb_big_sigma1<V>(e)), V::add(V::ch(e, f, g), wr)), V::set1(kSha256RoundConstants[r]));
      const Vec t2 = V::add(mb_big_sigma0<V>(a), V::maj(a, b, c));
      h = g;
      g = f;
      f = e;
      e = V::add(d, t1);
      d = c;
      c = b;
      b = a;
      a = V::add(t1, t2);
    }
    s[0] = V::add(s[0], a);
    s[1] = V::add(s[1], b);
    s[2] = V::add(s[2], c);
    s[3] = V::add(s[3], d);
    s[4] = V::add(s[4], e);
    s[5] = V::add(s[5], f);
    s[6] = V::add(s[6], g);
    s[7] = V::add(s[7], h);
  }

  for (int j = 0; j < 8; ++j) V::store(words[j], s[j]);
  for (int lane = 0; lane < kLanes; ++lane) {
    if (!data[lane]) continue;
    for (int j = 0; j < 8; ++j) state[lane][j] = words[j][lane];
  }
}

#ifdef __AVX2__
// Eight lanes' next block as sixteen vectors of message words, byte-swapped
// to big-endian: two 8x8 transpositions of 32-bit words.
ORVANE_MB_INLINE void mb_transpose8(__m256i* out, const std::uint8_t* const* lanes, int half) {
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                        11, 10, 9, 8, 15, 14, 13, 12);
  __m256i r[8];
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[i] + 32 * half)), swap);
  }
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}
#endif

}  // namespace
}  // namespace orvane
