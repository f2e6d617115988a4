// Compiled alone with -march=armv8-a+crypto on aarch64, so that no other code
// can emit instructions a processor without the SHA-2 extension lacks.
#include "sha256/sha256_block_arm_sha2.h"

#if ORVANE_HAVE_ARM_SHA2_BACKEND

#include <arm_neon.h>

#include "sha256/sha256_constants.h"

namespace orvane {

// The state stays in two vector registers across consecutive blocks, and the
// message schedule in four.
void sha256_blocks_arm_sha2(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);
  for (; blocks > 0; --blocks, data += 64) {
    const uint32x4_t abcd_saved = abcd;
    const uint32x4_t efgh_saved = efgh;
    uint32x4_t m[4];
    for (int i = 0; i < 4; ++i) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
    for (int g = 0; g < 16; ++g) {
      const uint32x4_t wk = vaddq_u32(m[g & 3], vld1q_u32(kSha256RoundConstants + 4 * g));
      const uint32x4_t abcd_before = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, abcd_before, wk);
      // Group g's words are used up; their register takes group g+4's.
      if (g < 12) {
        m[g & 3] = vsha256su1q_u32(vsha256su0q_u32(m[g & 3], m[(g + 1) & 3]), m[(g + 2) & 3], m[(g + 3) & 3]);
      }
    }
    abcd = vaddq_u32(abcd, abcd_saved);
    efgh = vaddq_u32(efgh, efgh_saved);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

void sha256_block_arm_sha2(std::uint32_t* state, const std::uint8_t* block) { sha256_blocks_arm_sha2(state, block, 1); }

}  // namespace orvane

#endif
