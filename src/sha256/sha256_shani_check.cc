/*
 * Asks CPUID whether the processor has the instructions the SHA-extensions backend uses; where
 * that backend is not built in, the answer is false.
 */
#include "sha256/sha256_shani_check.h"

#include "sha256/cpu_feature_cache.h"
#include "sha256/platform_macros.h"

#if ORVANE_HAVE_SHANI_BACKEND
#include <cpuid.h>
#endif

namespace orvane {
namespace {

bool query_cpu() {
#if ORVANE_HAVE_SHANI_BACKEND
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx >> 9) & 1u;
  const bool sse41 = (ecx >> 19) & 1u;
  // This overwrites ecx, so the bits of leaf 1 are taken out first.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx >> 29) & 1u;
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

}  // namespace

bool cpu_has_sha_extensions() { return cached_cpu_answer<query_cpu>(); }

}  // namespace orvane
