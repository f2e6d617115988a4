// CPU check for the SHA-extensions backend.
#pragma once

namespace orvane {

// True when CPUID reports SSSE3, SSE4.1 and the SHA extensions; cached.
bool cpu_has_sha_extensions();

}  // namespace orvane
