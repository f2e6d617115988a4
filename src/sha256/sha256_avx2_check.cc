#include "sha256/sha256_avx2_check.h"

#include "sha256/cpu_feature_cache.h"
#include "sha256/platform_macros.h"

#if ORVANE_HAVE_AVX2_BACKEND || ORVANE_HAVE_MB_AVX512
#include <cpuid.h>
#endif

namespace orvane {
namespace {

#if ORVANE_HAVE_AVX2_BACKEND || ORVANE_HAVE_MB_AVX512
// The register state the operating system saves (XCR0, low word). XGETBV
// needs OSXSAVE; this file is built for baseline x86-64, hence the raw
// instruction rather than the intrinsic.
unsigned saved_state() {
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return lo;
}
#endif

bool query_cpu() {
#if ORVANE_HAVE_AVX2_BACKEND
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool osxsave = (ecx >> 27) & 1u;
  const bool avx = (ecx >> 28) & 1u;
  if (!osxsave || !avx) return false;
  const bool ymm_saved = (saved_state() & 0x6u) == 0x6u;  // SSE and AVX state
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool bmi1 = (ebx >> 3) & 1u;
  const bool avx2 = (ebx >> 5) & 1u;
  const bool bmi2 = (ebx >> 8) & 1u;
  return ymm_saved && bmi1 && avx2 && bmi2;
#else
  return false;
#endif
}

// AVX-512F and VL on top, with the opmask and upper ZMM state saved by the
// operating system: even 256-bit EVEX instructions need the opmask registers.
bool query_avx512vl() {
#if ORVANE_HAVE_AVX2_VL_BACKEND
  if (!cpu_has_avx2_bmi2()) return false;  // which also checked OSXSAVE
  const bool avx512_saved = (saved_state() & 0xE6u) == 0xE6u;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool avx512f = (ebx >> 16) & 1u;
  const bool avx512vl = (ebx >> 31) & 1u;
  return avx512_saved && avx512f && avx512vl;
#else
  return false;
#endif
}

// The 16-lane kernel: AVX2 for its message loads, AVX-512F, BW and VL for
// the rest, and the same register state as above.
bool query_avx512_mb() {
#if ORVANE_HAVE_MB_AVX512
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if (!((ecx >> 27) & 1u) || !((ecx >> 28) & 1u)) return false;  // OSXSAVE, AVX
  if ((saved_state() & 0xE6u) != 0xE6u) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool avx2 = (ebx >> 5) & 1u;
  const bool avx512f = (ebx >> 16) & 1u;
  const bool avx512bw = (ebx >> 30) & 1u;
  const bool avx512vl = (ebx >> 31) & 1u;
  return avx2 && avx512f && avx512bw && avx512vl;
#else
  return false;
#endif
}

}  // namespace

bool cpu_has_avx512_mb() { return cached_cpu_answer<query_avx512_mb>(); }

bool cpu_has_avx2_bmi2() { return cached_cpu_answer<query_cpu>(); }

bool cpu_has_avx2_avx512vl() { return cached_cpu_answer<query_avx512vl>(); }

}  // namespace orvane
