#include "sha256/sha256_shani_check.h"

#include <atomic>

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
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx >> 29) & 1u;
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

}  // namespace

bool cpu_has_sha_extensions() {
  // 0 unknown, 1 no, 2 yes. Threads that meet it unknown all ask the CPU,
  // which answers the same every time; no lock or init guard is involved
  // that a fork could leave held in the child.
  static std::atomic<int> answer{0};
  int known = answer.load(std::memory_order_relaxed);
  if (known == 0) {
    known = query_cpu() ? 2 : 1;
    answer.store(known, std::memory_order_relaxed);
  }
  return known == 2;
}

}  // namespace orvane
