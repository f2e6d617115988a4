// The AVX2 kernel's rounds and block loop, shared by its two builds: one for
// AVX2 alone, one whose message schedule also uses AVX-512VL. The method of
// Intel's "Fast SHA-256 Implementations on Intel Architecture Processors":
// the message schedule of two blocks at once in the two 128-bit halves of the
// vector registers, W+K parked in a small stack array, and the rounds in
// general registers with rorx and andn. The schedule of the next two blocks
// is computed between the rounds of the current two, so vector and integer
// units work side by side.
//
// Each includer supplies `Step::sigma0` and `Step::add_sigma1` and is
// compiled with its own instruction-set flags. Everything here therefore has
// internal linkage: a copy shared between the two could carry the wrong ones.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sha256/sha256_constants.h"

namespace orvane {
namespace {

#define ORVANE_INLINE inline __attribute__((always_inline))

// W+K for two blocks: group g (rounds 4g..4g+3) at [8g, 8g+4) for the block
// in the low half, at [8g+4, 8g+8) for the block in the high half.
struct alignas(32) Schedule {
  std::uint32_t wk[128];
};

struct Words {
  std::uint32_t a, b, c, d, e, f, g, h;
};

// One round. Only d and h change; the caller rotates the names. `bc` holds
// b^c and `ab` receives a^b, this round's a^b being the next round's b^c, so
// the caller swaps the two each round; that saves an operation in Maj. The
// round is written out because the compiler, left to itself, spends two to
// three extra register copies on it, and the rounds are what the kernel's
// time goes on: 24 instructions, two of them copies the renamer removes.
#define ORVANE_ROUND(a, b, c, d, e, f, g, h, w, bc, ab)                                               \
  do {                                                                                                \
    std::uint32_t t0, t1;                                                                             \
    __asm__(                                                                                          \
        "add %[wk], %[hh]\n\t" /* h += W+K */                                                         \
        "mov %[ff], %[t0]\n\t"                                                                        \
        "rorx $6, %[ee], %[t1]\n\t"                                                                   \
        "and %[ee], %[t0]\n\t"                                                                        \
        "andn %[gg], %[ee], %[xab]\n\t"                                                               \
        "add %[t0], %[hh]\n\t"                                                                        \
        "rorx $11, %[ee], %[t0]\n\t"                                                                  \
        "add %[xab], %[hh]\n\t" /* h += Ch(e,f,g) */                                                  \
        "xor %[t1], %[t0]\n\t"                                                                        \
        "rorx $25, %[ee], %[t1]\n\t"                                                                  \
        "xor %[t1], %[t0]\n\t"                                                                        \
        "mov %[aa], %[xab]\n\t"                                                                       \
        "add %[t0], %[hh]\n\t" /* h += Sigma1(e) */                                                   \
        "xor %[bb], %[xab]\n\t"                                                                       \
        "rorx $2, %[aa], %[t0]\n\t"                                                                   \
        "add %[hh], %[dd]\n\t" /* d += h */                                                           \
        "and %[xab], %[xbc]\n\t"                                                                      \
        "rorx $13, %[aa], %[t1]\n\t"                                                                  \
        "xor %[bb], %[xbc]\n\t"                                                                       \
        "xor %[t1], %[t0]\n\t"                                                                        \
        "rorx $22, %[aa], %[t1]\n\t"                                                                  \
        "add %[xbc], %[hh]\n\t" /* h += Maj(a,b,c) */                                                 \
        "xor %[t1], %[t0]\n\t"                                                                        \
        "add %[t0], %[hh]" /* h += Sigma0(a) */                                                       \
        : [hh] "+r"(h), [dd] "+r"(d), [xbc] "+r"(bc), [xab] "=&r"(ab), [t0] "=&r"(t0), [t1] "=&r"(t1) \
        : [aa] "r"(a), [bb] "r"(b), [ee] "r"(e), [ff] "r"(f), [gg] "r"(g), [wk] "m"(w)                \
        : "cc");                                                                                      \
  } while (0)

// Eight rounds from two consecutive groups of one block's W+K.
ORVANE_INLINE void rounds8(Words& s, std::uint32_t& bc, const std::uint32_t* g0, const std::uint32_t* g1) {
  std::uint32_t a = s.a, b = s.b, c = s.c, d = s.d, e = s.e, f = s.f, g = s.g, h = s.h;
  std::uint32_t ab;
  ORVANE_ROUND(a, b, c, d, e, f, g, h, g0[0], bc, ab);
  ORVANE_ROUND(h, a, b, c, d, e, f, g, g0[1], ab, bc);
  ORVANE_ROUND(g, h, a, b, c, d, e, f, g0[2], bc, ab);
  ORVANE_ROUND(f, g, h, a, b, c, d, e, g0[3], ab, bc);
  ORVANE_ROUND(e, f, g, h, a, b, c, d, g1[0], bc, ab);
  ORVANE_ROUND(d, e, f, g, h, a, b, c, g1[1], ab, bc);
  ORVANE_ROUND(c, d, e, f, g, h, a, b, g1[2], bc, ab);
  ORVANE_ROUND(b, c, d, e, f, g, h, a, g1[3], ab, bc);
  s = Words{a, b, c, d, e, f, g, h};
}

ORVANE_INLINE void add_into(Words& s, std::uint32_t* state) {
  std::uint32_t h[8];
  std::memcpy(h, state, sizeof h);
  s.a += h[0];
  s.b += h[1];
  s.c += h[2];
  s.d += h[3];
  s.e += h[4];
  s.f += h[5];
  s.g += h[6];
  s.h += h[7];
  const std::uint32_t out[8] = {s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h};
  std::memcpy(state, out, sizeof out);
}

// All 64 rounds of one block; `lane` 0 or 4 picks the half of the schedule.
ORVANE_INLINE void rounds64(Words& s, std::uint32_t* state, const Schedule& w, int lane) {
  std::uint32_t bc = s.b ^ s.c;
  for (int g = 0; g < 16; g += 2) rounds8(s, bc, w.wk + 8 * g + lane, w.wk + 8 * g + 8 + lane);
  add_into(s, state);
}

ORVANE_INLINE __m256i round_constants(int group) {
  const auto* k = reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * group);
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(k));
}

// Message words 4g..4g+3 of the block at `lo` in the low half and of the
// block at `hi` in the high half, big-endian words made native.
ORVANE_INLINE __m256i load_group(const std::uint8_t* lo, const std::uint8_t* hi, int g) {
  const __m256i byte_swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                                             4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m256i both =
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + 16 * g))),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi + 16 * g)), 1);
  return _mm256_shuffle_epi8(both, byte_swap);
}

ORVANE_INLINE void store_wk(Schedule& w, __m256i x, int g) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(w.wk + 8 * g), _mm256_add_epi32(x, round_constants(g)));
}

// Next four schedule words from the sixteen before them: x0 oldest, x3 newest.
template <typename Step>
ORVANE_INLINE __m256i next_words(__m256i x0, __m256i x1, __m256i x2, __m256i x3) {
  const __m256i w15 = _mm256_alignr_epi8(x1, x0, 4);  // W[t-15..t-12]
  const __m256i w7 = _mm256_alignr_epi8(x3, x2, 4);   // W[t-7..t-4]
  return Step::add_sigma1(_mm256_add_epi32(_mm256_add_epi32(x0, w7), Step::sigma0(w15)), x3);
}

// The whole schedule of one or two blocks, with no rounds in between.
template <typename Step>
ORVANE_INLINE void schedule_all(Schedule& w, const std::uint8_t* lo, const std::uint8_t* hi) {
  __m256i x0 = load_group(lo, hi, 0), x1 = load_group(lo, hi, 1);
  __m256i x2 = load_group(lo, hi, 2), x3 = load_group(lo, hi, 3);
  store_wk(w, x0, 0);
  store_wk(w, x1, 1);
  store_wk(w, x2, 2);
  store_wk(w, x3, 3);
  for (int g = 4; g < 16; g += 4) {
    x0 = next_words<Step>(x0, x1, x2, x3);
    store_wk(w, x0, g);
    x1 = next_words<Step>(x1, x2, x3, x0);
    store_wk(w, x1, g + 1);
    x2 = next_words<Step>(x2, x3, x0, x1);
    store_wk(w, x2, g + 2);
    x3 = next_words<Step>(x3, x0, x1, x2);
    store_wk(w, x3, g + 3);
  }
}

// The 128 rounds of the two blocks in `cur`, with the schedule of the next
// one or two blocks (`lo`, `hi`) into `next` spread between them: one
// schedule group per eight rounds.
template <typename Step>
ORVANE_INLINE void rounds_pair_scheduling(Words& s, std::uint32_t* state, const Schedule& cur, Schedule& next,
                                          const std::uint8_t* lo, const std::uint8_t* hi) {
  const std::uint32_t* w = cur.wk;
  std::uint32_t bc = s.b ^ s.c;
  __m256i x0 = load_group(lo, hi, 0);
  store_wk(next, x0, 0);
  rounds8(s, bc, w + 0, w + 8);
  __m256i x1 = load_group(lo, hi, 1);
  store_wk(next, x1, 1);
  rounds8(s, bc, w + 16, w + 24);
  __m256i x2 = load_group(lo, hi, 2);
  store_wk(next, x2, 2);
  rounds8(s, bc, w + 32, w + 40);
  __m256i x3 = load_group(lo, hi, 3);
  store_wk(next, x3, 3);
  rounds8(s, bc, w + 48, w + 56);
  x0 = next_words<Step>(x0, x1, x2, x3);
  store_wk(next, x0, 4);
  rounds8(s, bc, w + 64, w + 72);
  x1 = next_words<Step>(x1, x2, x3, x0);
  store_wk(next, x1, 5);
  rounds8(s, bc, w + 80, w + 88);
  x2 = next_words<Step>(x2, x3, x0, x1);
  store_wk(next, x2, 6);
  rounds8(s, bc, w + 96, w + 104);
  x3 = next_words<Step>(x3, x0, x1, x2);
  store_wk(next, x3, 7);
  rounds8(s, bc, w + 112, w + 120);
  add_into(s, state);

  w += 4;
  bc = s.b ^ s.c;
  for (int g = 8; g < 16; g += 4) {
    x0 = next_words<Step>(x0, x1, x2, x3);
    store_wk(next, x0, g);
    rounds8(s, bc, w + 0, w + 8);
    x1 = next_words<Step>(x1, x2, x3, x0);
    store_wk(next, x1, g + 1);
    rounds8(s, bc, w + 16, w + 24);
    x2 = next_words<Step>(x2, x3, x0, x1);
    store_wk(next, x2, g + 2);
    rounds8(s, bc, w + 32, w + 40);
    x3 = next_words<Step>(x3, x0, x1, x2);
    store_wk(next, x3, g + 3);
    rounds8(s, bc, w + 48, w + 56);
    w += 64;
  }
  add_into(s, state);
}

// Consecutive blocks, two at a time.
template <typename Step>
void avx2_blocks(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  if (blocks == 0) return;
  Schedule buffers[2];
  Schedule* cur = &buffers[0];
  Schedule* next = &buffers[1];
  Words s;
  std::memcpy(&s, state, sizeof s);
  // A lone block goes into both halves; only the low one is used.
  schedule_all<Step>(*cur, data, blocks >= 2 ? data + 64 : data);
  while (blocks >= 2) {
    const std::uint8_t* following = data + 128;
    const std::size_t left = blocks - 2;
    if (left > 0) {
      rounds_pair_scheduling<Step>(s, state, *cur, *next, following, left >= 2 ? following + 64 : following);
      Schedule* t = cur;
      cur = next;
      next = t;
    } else {
      rounds64(s, state, *cur, 0);
      rounds64(s, state, *cur, 4);
    }
    data = following;
    blocks = left;
  }
  if (blocks == 1) rounds64(s, state, *cur, 0);
}

template <typename Step>
void avx2_block(std::uint32_t* state, const std::uint8_t* block) {
  Schedule w;
  Words s;
  std::memcpy(&s, state, sizeof s);
  schedule_all<Step>(w, block, block);
  rounds64(s, state, w, 0);
}

#undef ORVANE_ROUND
#undef ORVANE_INLINE

}  // namespace
}  // namespace orvane
