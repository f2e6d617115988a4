// CPU check for the AVX2 backend.
#pragma once

namespace orvane {

// True when CPUID reports AVX, AVX2, BMI1 and BMI2 and the operating system
// saves the YMM registers across context switches; cached.
bool cpu_has_avx2_bmi2();

}  // namespace orvane
