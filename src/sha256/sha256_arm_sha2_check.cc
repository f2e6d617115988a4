#include "sha256/sha256_arm_sha2_check.h"

#include "sha256/platform_macros.h"

#if ORVANE_HAVE_ARM_SHA2_BACKEND
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace orvane {

bool cpu_has_arm_sha2() {
#if ORVANE_HAVE_ARM_SHA2_BACKEND
  // A read of the auxiliary vector: nothing to cache.
  return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
  return false;
#endif
}

}  // namespace orvane
