// CPU check for the ARMv8 SHA-2 backend.
#pragma once

namespace orvane {

// True on aarch64 Linux when the auxiliary vector's HWCAP reports the SHA-2
// extension; always false elsewhere.
bool cpu_has_arm_sha2();

}  // namespace orvane
