#include "sha256/sha256_block_scalar.h"

#include <cstring>

#include "sha256/sha256_constants.h"

namespace orvane {
namespace {

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline std::uint32_t sigma0(std::uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t sigma1(std::uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// One round; the caller rotates the names, so no register moves. Only d and
// h change. `bc` carries b^c: this round's a^b is the next round's b^c.
#define ORVANE_SCALAR_ROUND(a, b, c, d, e, f, g, h, t)                                                            \
  do {                                                                                                            \
    h += (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + kSha256RoundConstants[t] + w[(t) & 15]; \
    d += h;                                                                                                       \
    const std::uint32_t ab = a ^ b;                                                                               \
    h += (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((ab & bc) ^ b);                                              \
    bc = ab;                                                                                                      \
  } while (0)

// Message word t (t >= 16) into the 16-word ring.
#define ORVANE_SCALAR_EXPAND(t) \
  (w[(t) & 15] += sigma1(w[((t) - 2) & 15]) + w[((t) - 7) & 15] + sigma0(w[((t) - 15) & 15]))

#define ORVANE_SCALAR_EIGHT(t)                          \
  ORVANE_SCALAR_ROUND(a, b, c, d, e, f, g, h, (t) + 0); \
  ORVANE_SCALAR_ROUND(h, a, b, c, d, e, f, g, (t) + 1); \
  ORVANE_SCALAR_ROUND(g, h, a, b, c, d, e, f, (t) + 2); \
  ORVANE_SCALAR_ROUND(f, g, h, a, b, c, d, e, (t) + 3); \
  ORVANE_SCALAR_ROUND(e, f, g, h, a, b, c, d, (t) + 4); \
  ORVANE_SCALAR_ROUND(d, e, f, g, h, a, b, c, (t) + 5); \
  ORVANE_SCALAR_ROUND(c, d, e, f, g, h, a, b, (t) + 6); \
  ORVANE_SCALAR_ROUND(b, c, d, e, f, g, h, a, (t) + 7)

}  // namespace

// The schedule lives in a ring of sixteen words, extended just before use,
// and the state in eight locals whose roles rotate by name.
void sha256_blocks_scalar(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  std::uint32_t hs[8];
  std::memcpy(hs, state, sizeof hs);
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[16];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
    std::uint32_t a = hs[0], b = hs[1], c = hs[2], d = hs[3], e = hs[4], f = hs[5], g = hs[6], h = hs[7];
    std::uint32_t bc = b ^ c;
    ORVANE_SCALAR_EIGHT(0);
    ORVANE_SCALAR_EIGHT(8);
    for (int t = 16; t < 64; t += 8) {
      for (int i = 0; i < 8; ++i) ORVANE_SCALAR_EXPAND(t + i);
      ORVANE_SCALAR_EIGHT(t);
    }
    hs[0] += a;
    hs[1] += b;
    hs[2] += c;
    hs[3] += d;
    hs[4] += e;
    hs[5] += f;
    hs[6] += g;
    hs[7] += h;
  }
  std::memcpy(state, hs, sizeof hs);
}

void sha256_block_scalar(std::uint32_t* state, const std::uint8_t* block) { sha256_blocks_scalar(state, block, 1); }

}  // namespace orvane
