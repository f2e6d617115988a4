// CPU checks for the two builds of the AVX2 backend.
#pragma once

namespace orvane {

// True when CPUID reports AVX, AVX2, BMI1 and BMI2 and the operating system
// saves the YMM registers across context switches; cached.
bool cpu_has_avx2_bmi2();

// cpu_has_avx2_bmi2, and AVX-512F and VL with their register state saved by
// the operating system; cached.
bool cpu_has_avx2_avx512vl();

// AVX2, and AVX-512F, BW and VL with the opmask and ZMM state saved by the
// operating system; cached.
bool cpu_has_avx512_mb();

}  // namespace orvane
